#pragma once

#include <xsec/dsig/DSIGTransform.hpp>

#include <string>

class DSIGTransformList;

namespace orvalen::plugin::xml::internal {

/// Stands in a reference's chain for the library's exclusive canonicalisation without
/// comments: the chain's node input (the whole document or the subtree a reference by Id
/// names) is written by the project's canonical writer, where that gives the library's bytes,
/// and by the library's own transform otherwise. The transform's element stays as the library
/// wrote or read it. Bytes before it are parsed first, as the library's transform does.
class WrittenCanonicalTransform final : public DSIGTransform
{
public:
    WrittenCanonicalTransform(const XSECEnv *env, std::string inclusivePrefixes);
    ~WrittenCanonicalTransform() override;

    WrittenCanonicalTransform(const WrittenCanonicalTransform &) = delete;
    WrittenCanonicalTransform &operator=(const WrittenCanonicalTransform &) = delete;

    void appendTransformer(TXFMChain *input) override;

    /// Never asked for: the library's own transform wrote the element.
    xercesc::DOMElement *createBlankTransform(xercesc::DOMDocument *parentDoc) override;

    void load() override;

private:
    std::string inclusivePrefixes_;
};

/// Puts a `WrittenCanonicalTransform` in the place of each exclusive canonicalisation without
/// comments of the list, in the same order, when the list holds nothing but those and SMEV
/// transforms (the lists this system writes), an exclusive one followed by an SMEV transform
/// both as one `WrittenSmevTransform`; any other list stays as it is. The library's
/// list deletes what it lets go, so the SMEV transforms are made anew.
void useWrittenCanonicalForms(DSIGTransformList &transforms, const XSECEnv *env);

} // namespace orvalen::plugin::xml::internal
