#pragma once
// The process-wide queue of status lines from the worker (the one producer)
// to the window's timer (the one consumer).
#include "kest/base/String.h"
#include "kest/net/producer_consumer_queue.h"

namespace patcher {

using StatusQueue = kest::producer_consumer_queue<kest::WString>;

StatusQueue& statusQueue();

} // namespace patcher
