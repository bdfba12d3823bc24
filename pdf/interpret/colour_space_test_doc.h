#pragma once
// Moved to testing/: this forwarder serves the branches begun before the move, and goes once
// nothing includes it (the layering check names what still does).
#include "testing/interpret/colour_space_test_doc.h"
