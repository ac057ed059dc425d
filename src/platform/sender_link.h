#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// The one write path to the sender radio bridge. Every outgoing line goes
// through write(), which never throws: with no open port, or on a failed
// write, the line is dropped (and the failure logged).
class SenderLink {
public:
    virtual ~SenderLink() = default;
    virtual void write(std::string_view payload) = 0;
    // The port name that is configured now; what settings.json saves.
    virtual std::string port_name() const = 0;
};

}  // namespace nimbrel
