// Bytes in and out of the library's message buffers, for the module's raw (ByteBuffer) methods
// and its client. Internal to the module; pure functions that any thread may call.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvex::grpcserver {

// The bytes of `buf` into `*out` (replacing what it held); false, with `*out` empty, when the
// library cannot read the buffer. A one-slice buffer is copied without a slice list.
inline bool ReadBuffer(const ::grpc::ByteBuffer& buf, std::string* out) {
  out->clear();
  if (::grpc::Slice single; buf.TrySingleSlice(&single).ok()) {
    out->assign(reinterpret_cast<const char*>(single.begin()), single.size());
    return true;
  }
  std::vector<::grpc::Slice> slices;
  if (!buf.Dump(&slices).ok()) return false;
  out->reserve(buf.Length());
  for (const auto& s : slices) out->append(reinterpret_cast<const char*>(s.begin()), s.size());
  return true;
}

// The bytes of `buf`; empty when the library cannot read it.
inline std::string BufferBytes(const ::grpc::ByteBuffer& buf) {
  std::string out;
  ReadBuffer(buf, &out);
  return out;
}

// A one-slice buffer holding `bytes`. A short text is copied into the slice itself (the library
// keeps up to 23 bytes inline); a longer one hands its storage to the slice, without a copy, and
// the library frees it with the slice's last reference.
inline ::grpc::ByteBuffer MakeBuffer(std::string bytes) {
  constexpr size_t kInline = 23;
  if (bytes.size() <= kInline) {
    ::grpc::Slice slice(bytes.data(), bytes.size());
    return ::grpc::ByteBuffer(&slice, 1);
  }
  // The library's pattern for a slice over memory of ours: it calls `destroy` with the pointer.
  auto owned = std::make_unique<std::string>(std::move(bytes));
  ::grpc::Slice slice(owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned.get());
  owned.release();
  return ::grpc::ByteBuffer(&slice, 1);
}

}  // namespace orvex::grpcserver
