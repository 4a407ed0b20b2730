/*
 * Counts the CPUs the calling thread may use; an unreadable mask means several.
 */
#include "loglib/spin_policy.h"

#include <sched.h>

namespace loglib {

bool severalCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return true;
  return CPU_COUNT(&set) > 1;
}

}  // namespace loglib
