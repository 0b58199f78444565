#pragma once

namespace qvh::testing {

// How a test client's read of the service's reply ended.
enum class StreamEnd { Closed, Reset, TimedOut };

}  // namespace qvh::testing
