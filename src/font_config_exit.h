#pragma once

namespace orvalen::plugin {

/// Qt's font database ends by releasing fontconfig's current configuration, and fontconfig
/// loads its whole configuration and font cache to hand one out when nothing has drawn text
/// yet: every host that showed no dialog would pay for that at its exit. Made after the
/// application object, this makes an empty configuration current when it ends, just before
/// the application object does, and that is what Qt releases. Nothing draws text by then.
class FontConfigExit final
{
public:
    FontConfigExit() = default;
    ~FontConfigExit();

    FontConfigExit(const FontConfigExit &) = delete;
    FontConfigExit &operator=(const FontConfigExit &) = delete;
};

} // namespace orvalen::plugin
