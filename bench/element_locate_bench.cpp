// Finding the signed element of a preview by XPath in 1 MiB of XML with 100,000 same-name
// children, next to xmllint answering the same XPath on the same file (one process run,
// parse included).
#include "ui/document_item_widget.h"
#include "xml/xml_document/element_path.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace {

const std::string &document()
{
    static const std::string text = [] {
        std::string t = "<a>";
        for (int i = 0; i < 100000; ++i) {
            t += "<b>123</b>";
        }
        return t + "</a>";
    }();
    return text;
}

void locateByXPath(benchmark::State &state)
{
    const QString text = QString::fromStdString(document());
    for (auto _ : state) {
        const auto range = orvalen::plugin::ui::DocumentItemWidget::locateElementByXPath(
            text, L"/a/b[100000]", orvalen::plugin::xml::elementPath);
        if (!range.found) {
            state.SkipWithError("element not found");
        }
        benchmark::DoNotOptimize(range);
    }
}

BENCHMARK(locateByXPath)->Unit(benchmark::kMillisecond)->Iterations(5);

void xmllintXPath(benchmark::State &state)
{
    const std::string path = "/tmp/element_locate_bench.xml";
    std::ofstream(path, std::ios::binary) << document();
    const std::string command = "xmllint --xpath '/a/b[100000]' " + path + " > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("xmllint failed");
        }
    }
    std::remove(path.c_str());
}

BENCHMARK(xmllintXPath)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
