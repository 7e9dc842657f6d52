#pragma once
// The shared state objects of one run, taken by type. Start-up adds them in registration order;
// they are dropped in the reverse order.

#include <typeinfo>
#include <utility>
#include <vector>

namespace lib {

class States {
 public:
  States() = default;
  States(States&& other) noexcept : items_(std::move(other.items_)) { other.items_.clear(); }
  States& operator=(States&&) = delete;
  States(const States&) = delete;
  ~States() {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) it->drop(it->object);
  }

  // One object of T, made now; adding a type twice is a programming error.
  template <class T>
  void add() {
    if (find(&TAG<T>)) duplicate(typeid(T).name());
    items_.push_back(Item{&TAG<T>, new T(), [](void* p) { delete static_cast<T*>(p); }});
  }

  // The object of T, or null when none was added (code that may run on a partial set).
  template <class T>
  T* find() {
    return static_cast<T*>(find(&TAG<T>));
  }

  template <class T>
  T& get() {
    void* p = find(&TAG<T>);
    if (!p) missing(typeid(T).name());
    return *static_cast<T*>(p);
  }

 private:
  template <class T>
  static constexpr char TAG = 0;  // one address per type, the same in every file

  struct Item {
    const void* tag;
    void* object;
    void (*drop)(void*);
  };

  void* find(const void* tag) const {
    for (const Item& item : items_)
      if (item.tag == tag) return item.object;
    return nullptr;
  }
  [[noreturn]] static void missing(const char* type);
  [[noreturn]] static void duplicate(const char* type);

  std::vector<Item> items_;
};

}  // namespace lib
