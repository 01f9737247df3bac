#pragma once

#include "shared/export.h"

#include <exception>
#include <string>

namespace orvalen::plugin {

struct FileInfo;

/// The last-error store: process environment variables "__ex_*" that every deliverable in
/// the process shares. Every access is serialised by one process-wide lock.

/// Clears the store and records success (code 0 of the Application category).
void resetLastError();

/// "<code> <category> '<msg>'", followed by ": " and the file information and extra text
/// when the store holds them.
std::string lastErrorText();

/// Sets "__ex_string".
void setLastErrorString(const std::string &text);

/// Sets "__ex_fileinfo" from the path and name of a document.
void setLastErrorFileInfo(const FileInfo &info);

/// The " path: \"...\" name: \"...\"" text recorded for a document.
std::string fileInfoErrorText(const FileInfo &info);

namespace detail {

/// Records code, category and message as one write, after clearing the store.
void recordLastError(const std::string &code,
                     const std::string &category,
                     const std::string &message);

} // namespace detail

namespace exception {

/// Reads the store as an exception text, taken when the object is made.
class PLUGIN_EXPORT LastError : public std::exception
{
public:
    LastError();
    ~LastError() override;

    const char *what() const noexcept override;

private:
    std::string text_;
};

} // namespace exception
} // namespace orvalen::plugin
