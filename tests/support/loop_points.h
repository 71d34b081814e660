// How many points the fault and crash loops try (a call made to fail, come up short or stop
// dead, once per run made): each loop counts its own under a name, and at the end of the test
// program the totals are appended to the file KEDRO_LOOP_POINTS names, one "name count" line
// a loop, so that a rework of the loops can be seen to try no fewer.
#pragma once

#include <string>

namespace kedro::testing {

void countPoint(const std::string& loop);

}  // namespace kedro::testing
