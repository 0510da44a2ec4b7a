// Exception reports with the call stack: part of the general functions of the 3-D package
// (utils/functions.h).
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tavex {

// ---------------------------------------------------------------------------------------------
// Exception reports

// The report of `exc` (nullptr for none) with the current call stack spliced in: the report's first
// chunk, the stack entries outermost first without the innermost skip + 1 (this function's own and
// `skip` callers'), the marker chunk "  --- exception caught here ---\n", then the rest of the
// report (the exception's type and message). Every chunk ends with a line break. C++ keeps no
// record of the frames between the throw and the catch, so the report holds none.
std::vector<std::string> formatException(std::exception_ptr exc, int skip = 0);
// "Type: message" of an exception (just "Type" when the message is empty): a kit error shows its
// Python category, another exception its C++ type. What loops print when a callback fails.
std::string exception_summary(std::exception_ptr exc);
// The report of the exception being handled (inside a catch block) as one text: every line behind
// `indent` blanks (none when negative) and `prefix`; no line break at the end. The default skip
// leaves out getExc's own stack entry.
std::string getExc(int indent = 4, const std::string& prefix = "", int skip = 1);
// Prints `indent` blanks, `prefix`, 30 "=" and ">>" on standard output, warns in the
// "RuntimeWarning" category with `msg`, a line break and the report, then prints the closing rule
// ending in "<<". Meant to be called inside a catch block.
void printExc(const std::string& msg = "", int indent = 2, const std::string& prefix = "");

}  // namespace tavex
