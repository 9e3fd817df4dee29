// Diagnostic lines of the flow engine, through the line writer it shares
// with the extension module: a tag (at most 64 characters) and the formatted
// text, together at most 575 characters, written whole.
#ifndef TSR_FLOW_LOG_H
#define TSR_FLOW_LOG_H

namespace tsrflow {

constexpr int kLogTagMax = 64;
constexpr int kLogLineMax = 575;

void log_line(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_error(const char* op, int site, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Passes a script's text through unchanged (never used as a format).
void log_text(const char* tag, const char* text);

} // namespace tsrflow

#define FLW_MSG(...) ::tsrflow::log_line("MSG[FLW]", __VA_ARGS__)
#define FLW_DBG(...) ::tsrflow::log_line("DBG[FLW]", __VA_ARGS__)
// The report site is the source line, unique within each operation.
#define FLW_ERR(op, ...) ::tsrflow::log_error(op, __LINE__, __VA_ARGS__)

#endif
