// Hook lists: the ordered, mixed list of wrapping functions that a component's options carry.
//
// A component applies the entries whose type is exactly one of its hook types, in list order,
// each wrapping the result of the ones before (so the last listed runs outermost):
//
//   using FuncLoad = std::function<Error(const orvex::Context&)>;
//   using HookLoad = std::function<FuncLoad(FuncLoad)>;
//   funcLoad_ = options::ApplyHooks<HookLoad>(opts_.Hooks, [this](auto& c) { return fnLoad(c); });
//
// Entries of any other type, empty entries and empty functions are skipped. Note that two
// std::function aliases with the same signature are the same C++ type: components whose
// operations share a signature need hook types that differ (for example a small struct type).
// A Hooks value is not synchronised: build it, then share it only for reading.
#pragma once

#include <any>
#include <concepts>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvex::options {

// One hook: a value of any type, in practice a function of one of the hook types.
using Hook = std::any;

class Hooks {
 public:
  using const_iterator = std::vector<Hook>::const_iterator;

  Hooks() = default;
  explicit Hooks(std::vector<Hook> hooks) : hooks_(std::move(hooks)) {}

  // Adds the hooks at the end, in the given order.
  template <typename... H>
    requires(!std::same_as<std::remove_cvref_t<H>, Hooks> && ...)
  void Append(H&&... hooks) {
    (hooks_.emplace_back(std::forward<H>(hooks)), ...);
  }

  // Makes the list exactly the given hooks, in the given order; no hooks empties it.
  template <typename... H>
    requires(!std::same_as<std::remove_cvref_t<H>, Hooks> && ...)
  void Replace(H&&... hooks) {
    std::vector<Hook> fresh;
    fresh.reserve(sizeof...(H));
    (fresh.emplace_back(std::forward<H>(hooks)), ...);
    hooks_ = std::move(fresh);
  }

  // Calls fn for each hook, first to last (EachNext) or last to first (EachPrev). fn must not
  // change the list.
  void EachNext(const std::function<void(const Hook&)>& fn) const {
    for (const Hook& h : hooks_) fn(h);
  }
  void EachPrev(const std::function<void(const Hook&)>& fn) const {
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) fn(*it);
  }

  const_iterator begin() const { return hooks_.begin(); }
  const_iterator end() const { return hooks_.end(); }
  size_t size() const { return hooks_.size(); }
  bool empty() const { return hooks_.empty(); }

 private:
  std::vector<Hook> hooks_;
};

// The convention every component uses: starting from `base`, walks `hooks` first to last and
// replaces the function by hook(function) for each entry whose type is exactly HookX (a
// callable type taking and returning the operation's function type FuncX). Empty entries and
// empty hook functions are skipped. Called once per Init (or per handler build); the result is
// what runs per call.
template <typename HookX, typename FuncX = typename HookX::result_type>
FuncX ApplyHooks(const Hooks& hooks, std::type_identity_t<FuncX> base) {
  for (const Hook& entry : hooks) {
    const HookX* hook = std::any_cast<HookX>(&entry);
    if (hook == nullptr || !static_cast<bool>(*hook)) continue;
    base = (*hook)(std::move(base));
  }
  return base;
}

}  // namespace orvex::options
