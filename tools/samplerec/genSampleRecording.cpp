// Writes the kit's sample recording: a SYNTHETIC tactile recording (see syntheticGel.h) of a gel
// pad pressed by a spherical indenter that presses in, slides and lifts off, in the kit's recording
// file format, so that the demo and the tests can replay a sensor without hardware; and beside it
// the truth it was drawn from (OUTPUT_truth.npz), to check the kit's outputs against.
//
// Usage: tavex_sample_recording OUTPUT.h5 [FRAMES]
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "syntheticGel.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: " << argv[0] << " OUTPUT.h5 [FRAMES]\n";
        return 2;
    }
    tavex::samplegen::PressScene scene;
    if (argc == 3) scene.frames = std::max(std::atoi(argv[2]), scene.rest_frames + 2);
    try {
        const std::filesystem::path out(argv[1]);
        if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path());
        tavex::samplegen::write_sample_recording(out, scene);
        std::cout << "Wrote a synthetic sample recording (" << scene.frames
                  << " generated frames, not sensor data) to " << out.string()
                  << " and its ground truth to " << tavex::samplegen::truth_path(out).string()
                  << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "tavex_sample_recording: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
