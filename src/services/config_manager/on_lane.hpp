#pragma once
// The store's lane runner, for the awaitable operations (and the store's own subclasses).
#include <type_traits>

#include "async/serial_lane.hpp"
#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/write_frame_types.hpp"

namespace tc {

template <class Job>
Task<std::invoke_result_t<Job&>> ConfigManager::on_lane(Job job) {
    if (!lane_) throw StoreMisuse("The store's lane is not started");
    co_return co_await lane_->run(job);
}

}  // namespace tc
