#pragma once
// How serious an entry is: what a logger's threshold compares, what a line carries through the
// pipeline and what the renderer writes under "level".

namespace loglib {

enum Severity : int {
  SeverityNone = 0,  // no entry has it; refused as a threshold
  SeverityTrace = 1,
  SeverityDebug = 2,
  SeverityInfo = 3,
  SeverityWarn = 4,
  SeverityError = 5,
};

}  // namespace loglib
