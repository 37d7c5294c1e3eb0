// Sends of the release runner that last until the test lets them end (also
// when an assertion leaves the case early).
#pragma once

#include <functional>
#include <future>

class HeldSends {
 public:
  HeldSends() : _ended(_go.get_future().share()) {}
  ~HeldSends() { give(); }
  HeldSends(const HeldSends&) = delete;
  HeldSends& operator=(const HeldSends&) = delete;
  // A send that ends once given.
  std::function<void()> send() const {
    return [ended = _ended] { ended.wait(); };
  }
  void give() {
    if (!_given) _go.set_value();
    _given = true;
  }

 private:
  std::promise<void> _go;
  std::shared_future<void> _ended;
  bool _given = false;
};
