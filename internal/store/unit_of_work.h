#pragma once
// A unit of work: a function whose store writes, across any areas, commit
// together or not at all.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvanel::store {

class UnitOfWork {
 public:
  virtual ~UnitOfWork() = default;

  // Runs `fn` inside one write transaction that the write operations of every
  // store area called from `fn` (on this thread) join instead of opening their
  // own. Commits when `fn` returns; when it throws, rolls back everything it
  // wrote and rethrows. Called again inside `fn` on the same thread, it joins
  // the open unit: its writes commit with the outer one, and only its own
  // writes are undone when its function throws.
  //
  // The areas' reads on this thread join the unit too, so they see what it
  // wrote; other threads see none of it until it commits.
  //
  // `fn` must not take the database's writer other than through the store
  // areas: the unit already holds it on this thread.
  virtual void Execute(const std::function<void()>& fn) = 0;

  // Queues `fn` to run once the unit open on this thread commits, after the
  // commit and outside the unit, in the order queued: how a command announces
  // what it changed only when the change is there for every reader. When
  // the unit (or the nested unit that queued it) rolls back, `fn` is dropped
  // with its writes. With no unit open on this thread the write it follows
  // has already committed, so `fn` runs at once. A queued `fn` that throws
  // stops the ones after it, and the exception leaves Execute, though the
  // writes stay committed.
  virtual void AfterCommit(std::function<void()> fn) = 0;

  // Runs `fn` with every read of the store areas on this thread taken from
  // one snapshot of the database, on one reader connection held for the
  // whole of `fn`: a page that reads several records takes a connection and
  // opens a read transaction once, instead of once per statement, and sees
  // the records as of one instant. Inside a unit of work, or inside another
  // snapshot, `fn` just runs: its reads already share one transaction.
  // Writes inside `fn` go to the writer and commit as they would outside,
  // but the reads after them in `fn` do not see them: it is for reading.
  // The snapshot holds one of the database's few reader connections for the
  // whole of `fn`, so `fn` should not wait on the writer either: a writer
  // that needed a reader meanwhile would wait on it in turn.
  virtual void Snapshot(const std::function<void()>& fn) = 0;

  // Execute for a function that returns a value; returns it.
  template <class F>
  std::invoke_result_t<F&> Run(F&& fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      Execute([&] { fn(); });
    } else {
      std::optional<R> result;
      Execute([&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }
};

}  // namespace corvanel::store
