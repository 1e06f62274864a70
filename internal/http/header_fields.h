// The header fields of a request or an answer, in flat storage: one buffer
// holds every name and value and one array says where each field is, so a
// field costs no heap element of its own and clear() keeps the memory for
// the next message (the connection reuses one set for all its requests).
//
// It offers the part of Boost.Beast's bhttp::fields interface the service
// uses, with the same results: names compare without regard to letter case
// (by their bhttp::field code when the table knows them); fields keep the
// order they were added in, except that a field goes right after the last
// one of its name, so the fields of one name stay together; values are
// stored without leading and trailing spaces and tabs.
//
// Thread safety: none; a set belongs to one request or answer at a time.
// Iterators and the views they give are valid until the set next changes.
#pragma once

#include <boost/beast/http/field.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace catalogue::http {

class HeaderFields {
 public:
  // One field as iteration and find give it.
  class Field {
   public:
    Field(boost::beast::http::field code, std::string_view name, std::string_view value)
        : code_(code), name_(name), value_(value) {}
    // The table's code of the name, or bhttp::field::unknown.
    boost::beast::http::field name() const { return code_; }
    // The name as it was added.
    std::string_view name_string() const { return name_; }
    std::string_view value() const { return value_; }

   private:
    boost::beast::http::field code_;
    std::string_view name_;
    std::string_view value_;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using reference = Field;
    struct pointer {
      Field field;
      const Field* operator->() const { return &field; }
    };

    const_iterator() = default;
    Field operator*() const { return set_->At(at_); }
    pointer operator->() const { return {set_->At(at_)}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class HeaderFields;
    const_iterator(const HeaderFields* set, std::size_t at) : set_(set), at_(at) {}

    const HeaderFields* set_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // The first field of the name, or end(). (The lookups of an empty set,
  // the answers' usual case, are inline.)
  const_iterator find(boost::beast::http::field name) const {
    return empty() ? end() : const_iterator(this, Next(0, name, {}));
  }
  const_iterator find(std::string_view name) const {
    return empty() ? end()
                   : const_iterator(this, Next(0, boost::beast::http::field::unknown, name));
  }
  std::size_t count(boost::beast::http::field name) const { return empty() ? 0 : Count(name, {}); }
  std::size_t count(std::string_view name) const {
    return empty() ? 0 : Count(boost::beast::http::field::unknown, name);
  }
  // The value of the first field of the name, or empty.
  std::string_view operator[](boost::beast::http::field name) const {
    return empty() ? std::string_view() : ValueAt(Next(0, name, {}));
  }
  std::string_view operator[](std::string_view name) const {
    return empty() ? std::string_view()
                   : ValueAt(Next(0, boost::beast::http::field::unknown, name));
  }
  // The fields of the name, in order; {end(), end()} when there is none.
  std::pair<const_iterator, const_iterator> equal_range(boost::beast::http::field name) const;
  std::pair<const_iterator, const_iterator> equal_range(std::string_view name) const;

  // Adds a field after the others of its name, or after all when there is
  // none. The code must be the table's code of the name
  // (bhttp::string_to_field), as the parser gives them.
  void insert(boost::beast::http::field code, std::string_view name, std::string_view value);
  void insert(boost::beast::http::field name, std::string_view value);
  void insert(std::string_view name, std::string_view value);
  // Removes every field of the name, then adds the one given after the others.
  void set(boost::beast::http::field name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  // Removes every field of the name; how many there were.
  std::size_t erase(boost::beast::http::field name);
  std::size_t erase(std::string_view name);
  // Removes every field; the memory stays for the next ones.
  void clear();

 private:
  struct Entry {
    boost::beast::http::field code;
    std::uint32_t name_at;
    std::uint32_t name_size;
    std::uint32_t value_at;
    std::uint32_t value_size;
  };

  Field At(std::size_t i) const {
    const Entry& e = entries_[i];
    return Field(e.code, std::string_view(text_.data() + e.name_at, e.name_size),
                 std::string_view(text_.data() + e.value_at, e.value_size));
  }
  // Whether e has the name: by its code when code is not unknown (the
  // table's code of name), else by name compared without regard to case.
  // The value of field i, or empty for size().
  std::string_view ValueAt(std::size_t i) const {
    return i == entries_.size() ? std::string_view() : At(i).value();
  }
  bool Matches(const Entry& e, boost::beast::http::field code, std::string_view name) const;
  // Index of the first field of the name at or after from, or size().
  std::size_t Next(std::size_t from, boost::beast::http::field code, std::string_view name) const;
  std::size_t Count(boost::beast::http::field code, std::string_view name) const;
  std::pair<const_iterator, const_iterator> Range(boost::beast::http::field code,
                                                  std::string_view name) const;
  std::size_t Erase(boost::beast::http::field code, std::string_view name);
  // insert() of a name and value that do not lie in text_.
  void Append(boost::beast::http::field code, std::string_view name, std::string_view value);

  std::vector<Entry> entries_;
  std::string text_;  // the names and values, one after another
};

}  // namespace catalogue::http
