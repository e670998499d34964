#include "level/service_levels.h"

namespace vexa {

// Not built yet: the update returns at once.
void UpdateServiceLevels(Run& run) {
  (void)run;
}

}  // namespace vexa
