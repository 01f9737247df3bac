#pragma once

#include <xsec/dsig/DSIGTransform.hpp>

#include <string>

namespace orvalen::plugin::xml::internal {

/// Stands in a reference's chain for exclusive canonicalisation without comments followed by
/// the SMEV transform: the SMEV form of the chain's node input (the whole document or the
/// subtree a reference by Id names) is made from the tree by `SmevWriter`, where that gives
/// the bytes of the two transforms, without the canonical form written and parsed again.
/// Otherwise, and after bytes, the two transforms stand in the chain as they are. The
/// transforms' elements stay as the library wrote or read them.
class WrittenSmevTransform final : public DSIGTransform
{
public:
    WrittenSmevTransform(const XSECEnv *env, std::string inclusivePrefixes);
    ~WrittenSmevTransform() override;

    WrittenSmevTransform(const WrittenSmevTransform &) = delete;
    WrittenSmevTransform &operator=(const WrittenSmevTransform &) = delete;

    void appendTransformer(TXFMChain *input) override;

    /// Never asked for: the elements were written before.
    xercesc::DOMElement *createBlankTransform(xercesc::DOMDocument *parentDoc) override;

    void load() override;

private:
    std::string inclusivePrefixes_;
};

} // namespace orvalen::plugin::xml::internal
