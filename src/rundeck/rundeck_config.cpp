// rundeck_config.cpp -- the keys of the "rundeck" section of config.json
#include "rundeck/rundeck_config.hpp"

namespace rundeck {
namespace {

using namespace config_decoder;

constexpr Field kFields[] = {
    Flag<&RundeckConfig::AcceptXml>("accept_xml", "\"rundeck.accept_xml\" must be true or false"),
};

}  // namespace

const Keys<RundeckConfig> kRundeckKeys{{kFields}};

}  // namespace rundeck
