"""The SMEV 3 transform "urn://smev-gov-ru/xmldsig/transform" written from its published rules,
for digests that tests make without the host:

1. the XML declaration and processing instructions go (comments too: the parser drops them);
2. a text node of characters up to U+0020 only goes;
3. every element is a start and an end tag, never an empty-element tag;
4. source namespace declarations go; an element's namespace is declared on it unless an
   enclosing element of the output declared it;
5. prefixes are generated, "ns" and a number counted from 1 over the whole fragment;
6. attributes are ordered by namespace URI, then local name, the qualified ones first and
   those without namespace after them;
7. declarations stand before the attributes: the element's own first, then those its
   attributes need, in the attributes' order.

Attributes of the XML namespace (xml:lang) keep their name and need no declaration. Texts are
escaped as canonical XML escapes them (&, < and > in text; &, < and " in values); the tests'
documents hold no other character that a serialiser may write in more than one way."""
import xml.etree.ElementTree as ElementTree

XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"


def _split(name):
    if name.startswith("{"):
        uri, local = name[1:].split("}", 1)
        return uri, local
    return None, name


def _text(value):
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _value(value):
    return value.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")


def normal_form(data):
    """The normal form (UTF-8 bytes) of the XML octets data."""
    out = []
    counter = [0]

    def text(value):
        if value and any(c > " " for c in value):
            out.append(_text(value))

    def write(element, scopes):
        own = []
        scopes = scopes + [own]

        def prefix(uri):
            for scope in reversed(scopes):
                for name, declared in scope:
                    if declared == uri:
                        return name
            counter[0] += 1
            name = "ns%d" % counter[0]
            own.append((name, uri))
            return name

        uri, local = _split(element.tag)
        assert uri, "an element without namespace: %s" % element.tag
        name = prefix(uri) + ":" + local
        attributes = sorted(((_split(key), value) for key, value in element.attrib.items()),
                            key=lambda a: (a[0][0] is None, a[0][0] or "", a[0][1]))
        written = []
        for (namespace, attribute), value in attributes:
            if namespace is None:
                written.append((attribute, value))
            elif namespace == XML_NAMESPACE:
                written.append(("xml:" + attribute, value))
            else:
                written.append((prefix(namespace) + ":" + attribute, value))
        out.append("<" + name)
        out.extend(' xmlns:%s="%s"' % (p, _value(u)) for p, u in own)
        out.extend(' %s="%s"' % (n, _value(v)) for n, v in written)
        out.append(">")
        text(element.text)
        for child in element:
            write(child, scopes)
            text(child.tail)
        out.append("</" + name + ">")

    write(ElementTree.fromstring(data), [])
    return "".join(out).encode("utf-8")
