// Lifetimes by type: an owner holds a `Lifetime`; work that must not outlive
// the owner (a late completion, a listener report, posted work) carries a
// `Guard` taken from it and runs only while the guard is alive.
//
// A guard ends when its Lifetime is destroyed or `End`ed. Checking a guard is
// safe on any thread, but the check and the work are one step only on the
// owner's thread (the frame loop): guard work that runs elsewhere must not
// race the owner's end.
#pragma once

#include <memory>
#include <utility>

namespace salvo {

class Lifetime;

// Tells whether the owner of a Lifetime is still there. Cheap to copy; a
// default guard is never alive.
class Guard {
 public:
  Guard() = default;
  bool alive() const { return !token_.expired(); }
  explicit operator bool() const { return alive(); }

  // `fn` wrapped so that a call runs it only while this guard is alive (a
  // call after the owner has gone does nothing).
  template <class F>
  auto Bind(F fn) const {
    return [guard = *this, fn = std::move(fn)](auto&&... args) mutable {
      if (guard.alive()) fn(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  friend class Lifetime;
  explicit Guard(std::weak_ptr<const int> token) : token_(std::move(token)) {}
  std::weak_ptr<const int> token_;
};

// The owner's side. Move-only: a move hands the guards taken so far to the
// new owner (the moved-from lifetime has ended); assigning over a lifetime
// ends the guards taken from it.
class Lifetime {
 public:
  Lifetime() = default;
  Lifetime(Lifetime&&) noexcept = default;
  Lifetime& operator=(Lifetime&&) noexcept = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  ~Lifetime() = default;

  Guard guard() const { return Guard(token_); }
  bool ended() const { return token_ == nullptr; }
  // Ends every guard taken so far and every one taken later.
  void End() { token_.reset(); }
  // Ends every guard taken so far; guards taken from now on are alive.
  void Renew() { token_ = std::make_shared<const int>(0); }

 private:
  std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
};

}  // namespace salvo
