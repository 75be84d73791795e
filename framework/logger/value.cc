/*
 * Gives values their text form and their equality, each chosen by the kind of content the variant
 * holds. Maps are the recursive case: printing calls String on every nested value, and comparing
 * applies this same equality to them.
 */
#include "framework/logger/value.h"

namespace orvex::logger {

std::string Value::String() const {
  struct Printer {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(uint64_t n) const { return fmt::format("{}", n); }
    std::string operator()(double x) const { return fmt::format("{}", x); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const orvex::Error& e) const { return fmt::format("{}", e); }
    std::string operator()(const std::shared_ptr<const Map>& m) const {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : *m) {
        if (!first) out += ", ";
        first = false;
        out += k;
        out += ": ";
        out += v.String();
      }
      out += "}";
      return out;
    }
  };
  return std::visit(Printer{}, v_);
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // The variant's own comparison would compare the shared pointers, making two separately built
  // maps {k: 1} unequal.
  if (a.kind() == Value::Kind::kMap) return *a.AsMap() == *b.AsMap();
  return a.v_ == b.v_;
}

}  // namespace orvex::logger
