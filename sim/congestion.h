/*
 * Congestion of a connection's link, as a pure model: the queue of PDUs
 * waiting to go out on the link (write commands of the client, notifications
 * and indications of the server), which the link sends one per
 * kLinkIntervalUs. A connection is congested once `limit` PDUs wait
 * (BT_SIM_CONGESTION_LIMIT) and stays so until the queue has drained empty;
 * Push and Pop say when that changes, and the caller reports congestion_cb.
 * The reports thus alternate, starting with congested, for as long as the
 * connection lasts; a connection that ends takes its queue with it (Drop)
 * and reports no more.
 *
 * Thread model: none of its own; the stack keeps one queue per connection
 * under its mutex, and the link's timer runs on the connection source.
 */
#pragma once

#include <stddef.h>

#include <deque>
#include <utility>

namespace bt_sim {

// The link sends one PDU per interval: 1 ms, so that a burst of calls from
// an application fills the queue faster than it drains.
constexpr long kLinkIntervalUs = 1000;

// What a change of the queue means for the connection.
enum class CongestionChange { kNone, kCongested, kCleared };

template <typename Pdu>
class LinkQueue {
 public:
  explicit LinkQueue(size_t limit = 1) : limit_(limit > 0 ? limit : 1) {}

  size_t limit() const { return limit_; }
  size_t size() const { return pdus_.size(); }
  bool empty() const { return pdus_.empty(); }
  bool congested() const { return congested_; }
  // Whether `limit` PDUs wait: a sender that can hold back does so now.
  bool full() const { return pdus_.size() >= limit_; }

  // `pdu` joins the queue; kCongested when this fills it.
  CongestionChange Push(Pdu pdu) {
    pdus_.push_back(std::move(pdu));
    if (congested_ || pdus_.size() < limit_) return CongestionChange::kNone;
    congested_ = true;
    return CongestionChange::kCongested;
  }

  // The oldest PDU leaves (the queue must not be empty); *change is
  // kCleared when a congested queue has drained.
  Pdu Pop(CongestionChange* change) {
    Pdu pdu = std::move(pdus_.front());
    pdus_.pop_front();
    *change = CongestionChange::kNone;
    if (congested_ && pdus_.empty()) {
      congested_ = false;
      *change = CongestionChange::kCleared;
    }
    return pdu;
  }

  // The connection ends: every PDU still waiting, oldest first; the
  // congestion ends with it, unreported.
  std::deque<Pdu> Drop() {
    std::deque<Pdu> dropped;
    dropped.swap(pdus_);
    congested_ = false;
    return dropped;
  }

  // The link's timer: armed while PDUs wait (one timer per queue).
  bool timer_armed = false;

 private:
  size_t limit_;
  std::deque<Pdu> pdus_;
  bool congested_ = false;
};

}  // namespace bt_sim
