// Hook lists: the ordered, mixed list of wrapping functions that a component's options carry.
//
// A component applies the entries whose type is exactly one of its hook types, in list order,
// each wrapping the result of the ones before (so the last listed runs outermost):
//
//   using FuncLoad = std::function<Error(const orvex::Context&)>;
//   using HookLoad = std::function<FuncLoad(FuncLoad)>;
//   funcLoad_ = options::ApplyHooks<HookLoad>(opts_.Hooks, [this](auto& c) { return fnLoad(c); });
//
// Only hook types go into a list: each component declares its hook types beside them, naming
// its options record, and a list, or a component's option function, refuses at compile time
// anything else (a lambda not converted to the hook type, a plain function of the same shape, a
// hook of another component where one component's hooks are asked for):
//
//   template <>
//   struct orvex::options::HookTraits<orvex::config::HookLoad>
//       : orvex::options::HookOfComponent<orvex::config::Options> {};
//
// Two std::function aliases with the same signature are the same C++ type: components whose
// operations share a signature need hook types that differ (for example a small struct type);
// declaring the same type for two components does not compile. Empty hook functions and absent
// entries are skipped when the hooks are applied. A Hooks value is not synchronised: build it,
// then share it only for reading.
#pragma once

#include <any>
#include <concepts>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvex::options {

// One entry as a list stores it and components read it (std::any_cast<HookX>); empty when
// absent. Lists are filled only through the typed entry points below.
using Hook = std::any;

// Declares H as a hook type of the component whose options record is Component: specialise
// HookTraits<H> for H, deriving from HookOfComponent<Component> (Component may be incomplete).
template <typename H>
struct HookTraits {};

template <typename C>
struct HookOfComponent {
  using Component = C;
};

// A declared hook type: a callable that takes its result type (the operation's function type)
// and returns it.
template <typename H>
concept HookType =
    requires { typename HookTraits<std::remove_cvref_t<H>>::Component; } &&
    requires { typename std::remove_cvref_t<H>::result_type; } &&
    std::is_invocable_r_v<typename std::remove_cvref_t<H>::result_type, const std::remove_cvref_t<H>&,
                          typename std::remove_cvref_t<H>::result_type>;

// A hook type of the component whose options record is Component.
template <typename H, typename Component>
concept HookOf =
    HookType<H> &&
    std::same_as<typename HookTraits<std::remove_cvref_t<H>>::Component, Component>;

// One entry of a component's Hooks option: a hook of that component (an empty hook function is
// kept and skipped when applied), or absent. It converts only from Component's hook types, so
// `Hooks({TracePublish(), other_components_hook})` does not compile.
template <typename Component>
class HookFor {
 public:
  HookFor() = default;
  template <typename H>
    requires HookOf<H, Component>
  HookFor(H&& hook) : hook_(std::in_place_type<std::remove_cvref_t<H>>, std::forward<H>(hook)) {}  // NOLINT: implicit by design

  const Hook& hook() const& { return hook_; }
  Hook&& hook() && { return std::move(hook_); }

 private:
  Hook hook_;
};

namespace hooks_internal {
template <typename T>
inline constexpr bool kIsHookFor = false;
template <typename C>
inline constexpr bool kIsHookFor<HookFor<C>> = true;
}  // namespace hooks_internal

// What a list takes: a hook of any component, or a component's entry (never an untyped Hook).
template <typename H>
concept HookEntry = HookType<H> || hooks_internal::kIsHookFor<std::remove_cvref_t<H>>;

class Hooks {
 public:
  using const_iterator = std::vector<Hook>::const_iterator;

  Hooks() = default;
  // A list of exactly the given hooks, in the given order.
  template <typename... H>
    requires(sizeof...(H) > 0 && (HookEntry<H> && ...))
  explicit Hooks(H&&... hooks) {
    Append(std::forward<H>(hooks)...);
  }

  // Adds the hooks at the end, in the given order.
  template <typename... H>
    requires(HookEntry<H> && ...)
  void Append(H&&... hooks) {
    hooks_.reserve(hooks_.size() + sizeof...(H));
    (hooks_.push_back(ToEntry(std::forward<H>(hooks))), ...);
  }

  // Makes the list exactly the given hooks, in the given order; no hooks empties it.
  template <typename... H>
    requires(HookEntry<H> && ...)
  void Replace(H&&... hooks) {
    std::vector<Hook> fresh;
    fresh.reserve(sizeof...(H));
    (fresh.push_back(ToEntry(std::forward<H>(hooks))), ...);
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
  // A component's entry gives up its hook rather than being nested in another std::any; a hook
  // value is stored under its own type.
  template <typename H>
  static Hook ToEntry(H&& h) {
    using T = std::remove_cvref_t<H>;
    if constexpr (hooks_internal::kIsHookFor<T>) {
      return std::forward<H>(h).hook();
    } else {
      return Hook(std::in_place_type<T>, std::forward<H>(h));
    }
  }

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
