#pragma once

#include "shared/export.h"
#include "xml/xml_document/xml_element.h"

#include <optional>

namespace orvalen::plugin::xml {

/// The part of an XML signature creator that tells which signature of its last output it
/// made: a step that amends that signature afterwards (the XAdES-T time stamp) finds it in a
/// document that holds other signatures too. A creator is used by one request at a time, one
/// document after the other; the position describes the output of its latest call.
class PLUGIN_EXPORT MadeSignature
{
public:
    virtual ~MadeSignature() = default;

    /// The position, counted from 1 in document order among the output's elements whose
    /// local name is Signature (of any namespace), of the signature the latest call made;
    /// none before a call has made one.
    std::optional<unsigned> madeSignature() const { return position_; }

protected:
    /// Forgets the previous call's signature, at the start of a call.
    void forgetSignature() const { position_.reset(); }

    /// Takes note of the signature just made, as it stands in its document (none when it
    /// is not in one).
    void rememberSignature(const XmlElement &signature) const;

    /// The signature taken note of comes after `count` more signatures than its document
    /// holds: those of content written out with it but kept apart from the tree.
    void countSignaturesApart(unsigned count) const
    {
        if (position_) {
            *position_ += count;
        }
    }

private:
    mutable std::optional<unsigned> position_;
};

} // namespace orvalen::plugin::xml
