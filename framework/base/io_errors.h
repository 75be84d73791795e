// Process-wide I/O sentinels, compared with Error::Is: the ends of input and the failures of
// readers and writers that callers tell apart (the RPC layer maps them to status codes).
#pragma once

#include "framework/base/error.h"

namespace orvex::io {

const Error& ErrEndOfInput();            // "EOF"
const Error& ErrUnexpectedEndOfInput();  // "unexpected EOF"
const Error& ErrClosedPipe();            // "io: read/write on closed pipe"
const Error& ErrNoProgress();            // "multiple Read calls return no data or error"
const Error& ErrShortBuffer();           // "short buffer"
const Error& ErrShortWrite();            // "short write"

// A system call's failure: its errno and text ("open /x: no such file or directory").
class SystemError final : public ErrorValue {
 public:
  SystemError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

}  // namespace orvex::io
