/*
 * Lets callers walk different containers through one iterator type without heap use. A concrete
 * iterator is cloned into the handle's own buffer, and the handle then forwards dereference,
 * increment and comparison to it through virtual calls. Copying a handle clones again, so two
 * handles never share an iterator.
 */
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace dataModel {

// Type-erased forward iterator; concrete iterators live by value inside an IteratorHandle.
template <class V>
class TypeErasedIterator_base {
 public:
  virtual ~TypeErasedIterator_base() = default;
  virtual V operator*() const = 0;
  virtual TypeErasedIterator_base& operator++() = 0;
  virtual bool operator!=(const TypeErasedIterator_base& other) const = 0;
  // Copies itself into buffer (at least IteratorHandle<V>::kBufferSize bytes, max-aligned).
  virtual TypeErasedIterator_base* clone(void* buffer) const = 0;
};

// Owns one iterator in a fixed buffer, so iteration never allocates.
template <class V>
class IteratorHandle {
 public:
  // Concrete iterators must fit in this many bytes; a larger one fails to compile in the
  // constructor below.
  static constexpr size_t kBufferSize = 64;

  template <class It, class = std::enable_if_t<std::is_base_of_v<TypeErasedIterator_base<V>, It>>>
  explicit IteratorHandle(const It& it) {
    static_assert(sizeof(It) <= kBufferSize, "iterator does not fit the handle's buffer");
    static_assert(alignof(It) <= alignof(std::max_align_t), "iterator alignment too strict");
    it_ = it.clone(buffer_);
  }
  // Clones instead of copying the pointer, which would refer to the other handle's buffer.
  IteratorHandle(const IteratorHandle& other) : it_(other.it_->clone(buffer_)) {}
  IteratorHandle& operator=(const IteratorHandle& other) {
    if (this != &other) {
      // The old iterator must end first, since the new one is built in the same bytes; the
      // self-assignment test keeps the source from being destroyed here.
      it_->~TypeErasedIterator_base<V>();
      it_ = other.it_->clone(buffer_);
    }
    return *this;
  }
  ~IteratorHandle() { it_->~TypeErasedIterator_base<V>(); }

  V operator*() const { return **it_; }
  IteratorHandle& operator++() {
    ++*it_;
    return *this;
  }
  // Handles over different iterator types may meet here; the concrete operator decides what that
  // means.
  bool operator!=(const IteratorHandle& other) const { return *it_ != *other.it_; }
  bool operator==(const IteratorHandle& other) const { return !(*this != other); }

 private:
  alignas(std::max_align_t) unsigned char buffer_[kBufferSize];
  TypeErasedIterator_base<V>* it_;
};

}  // namespace dataModel
