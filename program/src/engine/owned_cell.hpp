#pragma once

#include <cstdlib>
#include <utility>

namespace quorvel::engine {

// A value with a borrow count: any number of shared accesses, or one
// exclusive access. Asking for an access that conflicts with one still held
// is a programming error and ends the program at once, so an aliasing
// mistake cannot silently corrupt the run's state.
template <typename T>
class OwnedCell {
public:
    OwnedCell() = default;
    explicit OwnedCell(T value) : value_(std::move(value)) {}
    OwnedCell(const OwnedCell&) = delete;
    OwnedCell& operator=(const OwnedCell&) = delete;

    class Shared {
    public:
        explicit Shared(const OwnedCell& cell) : cell_(&cell)
        {
            if (cell_->borrows_ < 0) {
                std::abort();
            }
            ++cell_->borrows_;
        }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared() { --cell_->borrows_; }
        const T& operator*() const { return cell_->value_; }
        const T* operator->() const { return &cell_->value_; }

    private:
        const OwnedCell* cell_;
    };

    class Exclusive {
    public:
        explicit Exclusive(OwnedCell& cell) : cell_(&cell)
        {
            if (cell_->borrows_ != 0) {
                std::abort();
            }
            cell_->borrows_ = -1;
        }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        ~Exclusive() { cell_->borrows_ = 0; }
        T& operator*() const { return cell_->value_; }
        T* operator->() const { return &cell_->value_; }

    private:
        OwnedCell* cell_;
    };

    Shared read() const { return Shared(*this); }
    Exclusive write() { return Exclusive(*this); }

private:
    T value_{};
    mutable int borrows_ = 0;  // -1 while exclusively held
};

}  // namespace quorvel::engine
