/*
 * Builds random XML text from a seed, so that a failing document can be made again. make() writes
 * an optional prolog, then element() writes the root and calls itself for nested elements, with
 * text() supplying content and attribute values. All of them draw from one generator, so adding or
 * moving a draw changes every later document. A stack of declared prefixes, shared through the
 * recursion, keeps each name bound to a namespace; each element removes its own entries before it
 * returns.
 */
#pragma once

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvalen::plugin::xml::testing {

/// Random documents of namespaces declared and redeclared at every depth, the empty default
/// namespace undeclared, attributes of several namespaces, comments, processing instructions,
/// CDATA sections, character references and text of every Unicode plane.
class MessageMaker final
{
public:
    // The standard fixes the number sequence of mt19937, and the code reduces it with plain modulo
    // instead of library distributions, whose results may differ between implementations.
    explicit MessageMaker(unsigned seed)
        : random_(seed)
    {}

    std::string make()
    {
        // Clears the text of the previous call. The generator is not reseeded, so a second call
        // continues the sequence.
        out_.str({});
        if (chance(3)) {
            out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- before -->";
        }
        // Decided once per document: about one in five gets very many children below the root.
        wide_ = chance(5);
        element(0);
        if (chance(3)) {
            out_ << "<?after x?>";
        }
        return out_.str();
    }

private:
    // True about once in `in` draws; `in` must not be 0, because it is the divisor.
    bool chance(unsigned in) { return random_() % in == 0; }

    // Takes the array by reference so that sizeof sees all of it. A list passed as a pointer or a
    // vector would give a wrong element count.
    template <class List>
    const auto &pick(const List &list)
    {
        return list[random_() % (sizeof(list) / sizeof(list[0]))];
    }

    // Joins 0 to 4 pieces, so the result may be empty. A double quote appears only as a reference
    // because attribute values are written between double quotes. Raw line breaks and tabs sit
    // beside their references because a parser normalises the raw ones but keeps the referenced
    // ones.
    std::string text(bool attribute)
    {
        static const char *const pieces[] = {"a",
                                             " ",
                                             "\n",
                                             "\t",
                                             "\r\n",
                                             "&amp;",
                                             "&lt;",
                                             "&gt;",
                                             "&quot;",
                                             "'",
                                             "&#xD;",
                                             "&#x9;",
                                             "&#xA;",
                                             "&#160;",
                                             "Иванов",
                                             "\xE4\xB8\xAD",
                                             "\xF0\x9F\x98\x80",
                                             "&#x10FFFF;",
                                             "\xEF\xBF\xBD",
                                             "]]&gt;",
                                             "x y",
                                             "\xC2\x85",
                                             "\xE2\x80\xA8"};
        std::string made;
        const unsigned count = random_() % 5;
        for (unsigned i = 0; i < count; ++i) {
            made += pick(pieces);
        }
        if (attribute) {
            std::string quoted;
            for (const char c : made) {
                quoted += c == '<' ? std::string("&lt;") : std::string(1, c);
            }
            return quoted;
        }
        return made;
    }

    void element(unsigned depth)
    {
        static const char *const prefixes[] = {"", "a", "b", "ext", "ns1", "ns2"};
        static const char *const uris[] = {"urn:a",
                                           "urn:b",
                                           "urn://example/ext",
                                           "urn:a/x",
                                           "urn:\xD0\xB4",
                                           "urn:q?a=1&amp;b=&quot;2&quot;",
                                           "http://www.w3.org/2000/09/xmldsig#"};
        static const char *const names[] = {
            "item", "Person", "Name", "x", "\xD0\xB8\xD0\xBC\xD1\x8F"};
        std::ostringstream tag;
        // Parks the parent's output in tag while declarations and attributes are written to out_.
        // The element name has to come before them in the text, but its prefix can be chosen only
        // once they are known. The second swap puts both streams back.
        std::swap(tag, out_);
        std::vector<std::string> declared;
        // The root declares at least one prefix; deeper elements may declare none.
        const unsigned declarations = depth == 0 ? 1 + random_() % 3 : random_() % 3;
        for (unsigned i = 0; i < declarations; ++i) {
            std::string prefix = pick(prefixes);
            // Declaring a prefix twice on one element is not well formed, so a repeat is dropped.
            // Only this element's list is searched, which leaves redeclaring an outer prefix
            // possible.
            if (std::find(declared.begin(), declared.end(), prefix) != declared.end()) {
                continue;
            }
            declared.push_back(prefix);
            // Only the default namespace can be undeclared in Namespaces in XML 1.0, hence the
            // test for an empty prefix.
            const bool undeclare = prefix.empty() && chance(8);
            out_ << (prefix.empty() ? " xmlns" : " xmlns:" + prefix) << "=\""
                 << (undeclare ? "" : pick(uris)) << '"';
            scope_.push_back({prefix, !undeclare});
        }
        // A prefix bound in scope, or none (then the default namespace, or no namespace).
        const auto boundPrefix = [&] {
            for (int tries = 0; tries < 3; ++tries) {
                const std::string prefix = pick(prefixes);
                if (prefix.empty() || isBound(prefix)) {
                    return prefix;
                }
            }
            return std::string();
        };
        const std::string prefix = boundPrefix();
        const std::string name = (prefix.empty() ? "" : prefix + ":") + pick(names);
        std::vector<std::string> qualified;
        const unsigned attributes = random_() % 5;
        for (unsigned i = 0; i < attributes; ++i) {
            std::string attribute = chance(2) ? boundPrefix() : std::string();
            // xml:lang needs no declaration, since the xml prefix is always bound.
            attribute = chance(7)           ? "xml:lang"
                        : attribute.empty() ? std::string(pick(names))
                                            : attribute + ":" + pick(names);
            // Unique by qualified name; two prefixes of one namespace may still collide,
            // which the parser refuses.
            if (std::find(qualified.begin(), qualified.end(), attribute) != qualified.end()) {
                continue;
            }
            qualified.push_back(attribute);
            out_ << ' ' << attribute << "=\"" << text(true) << '"';
        }
        std::swap(tag, out_);
        out_ << '<' << name << tag.str();
        // Stopping at depth 6 is what ends the recursion. In a wide document each element at depth
        // 1 gets 60 children; elsewhere the number is 0 to 4.
        const unsigned children = depth >= 6 ? 0 : wide_ && depth == 1 ? 60 : random_() % 5;
        // Half of the childless elements use the short tag and half a start and end tag, two
        // spellings with one canonical form.
        if (children == 0 && chance(2)) {
            out_ << "/>";
        } else {
            out_ << '>';
            for (unsigned i = 0; i < children; ++i) {
                // Of eight equal outcomes, one each gives a comment, a processing instruction and
                // a CDATA section, two give text and three a nested element.
                switch (random_() % 8) {
                case 0:
                    out_ << "<!--" << (chance(2) ? " note " : "") << "-->";
                    break;
                case 1:
                    out_ << "<?pi" << (chance(2) ? "" : " data &amp; <x>") << "?>";
                    break;
                case 2:
                    out_ << "<![CDATA[" << (chance(2) ? "<raw> & \r\n" : " ") << "]]>";
                    break;
                case 3:
                case 4:
                    out_ << text(false);
                    break;
                default:
                    element(depth + 1);
                    break;
                }
            }
            out_ << "</" << name << '>';
        }
        // Each entry in declared matches one push to scope_, and the children have already removed
        // theirs, so this drops exactly this element's declarations.
        scope_.resize(scope_.size() - declared.size());
    }

    // Searches from the innermost declaration outwards, so the nearest one decides. A prefix that
    // was never declared counts as unbound.
    bool isBound(const std::string &prefix) const
    {
        for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
            if (it->first == prefix) {
                return it->second;
            }
        }
        return false;
    }

    std::mt19937 random_;
    std::ostringstream out_;
    // Prefixes in scope, outermost first, each with false if that declaration undeclared it. Empty
    // again once the root element is finished.
    std::vector<std::pair<std::string, bool>> scope_;
    bool wide_ = false;
};

} // namespace orvalen::plugin::xml::testing
