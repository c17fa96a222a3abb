// Rolling a publish forward: putting in place what its journal names, now or
// after the publisher was killed.
#ifndef QPACK_RECOVER_H_
#define QPACK_RECOVER_H_

#include <string>
#include <string_view>
#include <vector>

#include "qio/error.h"
#include "qpack/journal.h"
#include "qpack/qpack.h"

namespace qpack {

// Tells `after_step`, when there is one, that `step` is done.
void Tell(const StepHook& after_step, std::string_view step);

// Puts the files of `journal` in place in their order, in the site folder
// `folder` (ending with "/"); a file whose temporary name is gone must be in
// place already, as the journal gives it. Then removes the segments of its package beyond the
// new count, and last the journal. A failure leaves the journal for the next
// publisher.
qio::Error CompleteJournal(const std::string& folder, const Journal& journal,
                           const StepHook& after_step);

// Finishes the publish whose journal is in `folder`, if one is. When each
// file it names is either under its temporary name or already in place, with
// the size and digest the journal gives, the publish is completed. Otherwise
// (its temporary files are gone) the files still waiting are removed and
// every entry of the page whose segments do not match its size and digest is
// dropped from it, and so is the journal's package when the page gives it no
// size and digest to check. What was done, for the publisher; nothing when
// there was no journal. A journal that does not read is an error, and the
// site is left as it is.
qio::Result<std::vector<std::string>> FinishUnfinished(const std::string& folder,
                                                       const StepHook& after_step);

}  // namespace qpack

#endif  // QPACK_RECOVER_H_
