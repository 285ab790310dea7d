// Wall time of each phase of a repair, for the benchmark (`repair-image --timings`).
//
// The passes mark where each phase begins; a phase runs from its mark to the next mark or to
// end(). Nothing is recorded unless recording was switched on, so the marks cost one atomic
// load in a normal run. Marks come from the rebuild thread and then the job thread, one after
// the other; a mutex keeps the record whole all the same.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace phasetimes {

void setEnabled(bool on);
// Ends the running phase (if any) and starts `phase` (a name without blanks).
void mark(const char *phase);
// Ends the running phase.
void end();
// The phases in the order they first began, each with its seconds (summed when a phase ran
// more than once).
std::vector<std::pair<std::string, double>> results();

} // namespace phasetimes
