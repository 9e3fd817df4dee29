// Turns a flow's 32-bit error code into words with the catalogue
// ErrorMsg_<language>.xml beside the program. The code splits into
// stage (bits 31-24), flow step (23-16), module (15-8) and code (7-0); the
// text is "stage/step/module/code", each part "Undefined" when the catalogue
// has no entry for it. Nothing is cached: every lookup reads the file, so an
// edited catalogue or a language switch counts from the next error on.
#ifndef TSR_ERROR_CATALOGUE_H
#define TSR_ERROR_CATALOGUE_H

#include <QString>
#include <cstdint>

class StationSeam;

class ErrorCatalogue
{
public:
    enum Result {
        Ok = 0,
        CannotOpen = -1,   // box "Can not Open %1!"
        NotXml = -2,       // box "ErrorStr:%1,ErrorLine:%2,ErrorColumn:%3"
        WrongRoot = -3,    // box "%1 not find Error_Message"
    };

    // <appDir>/ErrorMsg_<language>.xml
    static QString path(const QString& appDir, const QString& language);

    // text is set to the lookup result, or empty on failure. Failures show one
    // information box titled "Error" through the seam.
    static int errorCodeText(const QString& catalogue, uint32_t code, QString& text,
                             StationSeam& seam);
};

#endif
