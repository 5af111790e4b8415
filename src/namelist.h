// The names of a directory's entries, kept compactly and sorted as bytes:
// the harbour run's listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "descriptors.h"
#include "error.h"

// The entry names of one directory listing, sorted ascending as byte
// strings. The names are packed in one buffer, each ended by a NUL (which no
// name holds), with four bytes per entry beside them, so that a harbour of a
// million files costs little more than its names.
class NameList {
 public:
  class Iterator {
   public:
    Iterator(const NameList& list, size_t index) : list_(&list), index_(index) {}
    std::string_view operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      list_->Prefetch(index_ + PrefetchAhead);
      return *this;
    }
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }

   private:
    const NameList* list_;
    size_t index_;
  };

  // False when the buffer would pass 4 GiB of names.
  [[nodiscard]] bool Add(std::string_view name);
  void Sort();
  size_t size() const { return offsets_.size(); }
  std::string_view operator[](size_t index) const { return std::string_view(buffer_.data() + offsets_[index]); }
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, offsets_.size()); }

 private:
  // In sorted order the names lie scattered over the buffer, and a pass
  // that reads a file for each one meanwhile pushes them out of the cache;
  // the iterator asks for the name a few entries ahead in time.
  static constexpr size_t PrefetchAhead = 8;
  void Prefetch(size_t index) const;

  std::string buffer_;
  std::vector<uint32_t> offsets_;
};

// The names of the directory's entries that begin with prefix (every name
// for an empty prefix), "." and ".." left out, sorted ascending as byte
// strings. Names left out cost neither memory nor sorting. Errors:
// "opendir <path>: <reason>", "readdir <path>: <reason>", and "list <path>:
// more than 4 GiB of names" where the names kept would pass what the list
// holds.
Result<NameList> ListDirectory(const Place& dir, std::string_view prefix = {});
