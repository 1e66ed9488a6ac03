#pragma once
// TODO(skeleton): wire protocol shared by the client libraries and the simulator.
