// A day's objects listed once for a saved state: each object's describe() names its fields, one
// walk of that list writes them, another reads them back in the same order, so a field cannot be
// forgotten in one of the two. Fields are integers, enums, flags, doubles (by their bits),
// strings, and arrays, vectors, deques, pairs and multimaps of fields, or objects that describe
// themselves (a member describe(Fields&), or a describe(Fields&, T&) found beside the type).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/state_io.hpp"

namespace sim::shopday {

class Fields {
 public:
  explicit Fields(StateWriter& out) : out_(&out) {}
  explicit Fields(StateReader& in) : in_(&in) {}
  bool loading() const { return in_ != nullptr; }

  template <class... T>
  void operator()(T&... fields) {
    (field(fields), ...);
  }

  template <class T>
  void field(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      if (out_) out_->boolean(v);
      if (in_) v = in_->boolean();
    } else if constexpr (std::is_enum_v<T>) {
      auto u = static_cast<std::underlying_type_t<T>>(v);
      field(u);
      v = static_cast<T>(u);
    } else if constexpr (std::is_integral_v<T>) {
      if (out_) out_->u64(static_cast<std::uint64_t>(v));
      if (in_) v = static_cast<T>(in_->u64());
    } else if constexpr (std::is_same_v<T, double>) {
      auto bits = std::bit_cast<std::uint64_t>(v);
      field(bits);
      v = std::bit_cast<double>(bits);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (out_) out_->str(v);
      if (in_) v = in_->str(kLongest);
    } else if constexpr (requires { v.first, v.second; }) {
      field(v.first);
      field(v.second);
    } else if constexpr (requires { std::tuple_size<T>::value; }) {
      for (auto& e : v) field(e);
    } else if constexpr (requires { typename T::key_type; }) {
      std::uint64_t n = v.size();
      count(n);
      if (out_)
        for (const auto& kv : v) {
          std::pair<typename T::key_type, typename T::mapped_type> e = kv;
          field(e);
        }
      if (in_) {
        v.clear();
        for (std::uint64_t i = 0; i < n; ++i) {
          std::pair<typename T::key_type, typename T::mapped_type> e;
          field(e);
          v.insert(v.end(), std::move(e));
        }
      }
    } else if constexpr (requires { v.push_back(typename T::value_type{}); }) {
      std::uint64_t n = v.size();
      count(n);
      if (in_) v.assign(n, typename T::value_type{});
      for (auto& e : v) field(e);
    } else if constexpr (requires { v.describe(*this); }) {
      v.describe(*this);
    } else {
      describe(*this, v);
    }
  }

 private:
  static constexpr std::size_t kLongest = 1u << 24;
  // The length of a sequence; each element holds at least one byte.
  void count(std::uint64_t& n) {
    if (out_) out_->u64(n);
    if (in_) {
      n = in_->u64();
      if (n > in_->left()) in_->fail("a list longer than the state holds");
    }
  }

  StateWriter* out_ = nullptr;
  StateReader* in_ = nullptr;
};

}  // namespace sim::shopday
