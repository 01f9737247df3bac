#pragma once

#include "shared/pending_files.h"

#include <memory>
#include <string>
#include <utility>

namespace orvalen::plugin::ui {

/// What a signing hands the signing dialog: the reply text and the signature files it wrote
/// beside the documents, which wait there unnamed until the dialog's outcome is known. The
/// dialog commits them when it accepts and drops them otherwise.
struct SignedReply
{
    /// A reply whose signatures all travel in its text.
    SignedReply(std::string text = {}) // NOLINT(google-explicit-constructor)
        : text(std::move(text))
    {}

    std::string text;
    /// The waiting signature files; null when there are none.
    std::shared_ptr<PendingFiles> files;
};

} // namespace orvalen::plugin::ui
