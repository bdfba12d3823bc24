#pragma once
// The renderer's control: a switch on the vector lanes of the mesh fills, so that the scalar rows
// can be checked against them on a processor that has both.

namespace folaria::render::control {

// Whether fills into bytes may take the vector lanes where the processor has them (the default).
void allow_mesh_lanes(bool allowed);

}  // namespace folaria::render::control
