// A private program directory for test programs: the keys providers read
// CofferkitCfg.ini and license/ beside the running executable, so a test
// program runs from a copy of itself inside a fresh temporary directory.
#ifndef COFFERKIT_TESTS_PROGDIR_H
#define COFFERKIT_TESTS_PROGDIR_H

#include <string>

namespace keytest {

// Call first in main(). In the original process: copies the executable into
// a new temporary directory, runs the copy with the same arguments, removes
// the directory and exits with the copy's status. In the copy: returns.
void RunFromTempProgramDir(int argc, char** argv);

// The running executable's directory, with a trailing '/'.
std::string ProgramDir();

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDir(const std::string& path);
void RemoveTree(const std::string& path);
// Copies a file (not a link: a linked executable would report the target's
// directory as its own).
void CopyFile(const std::string& from, const std::string& to, unsigned mode);

}  // namespace keytest

#endif
