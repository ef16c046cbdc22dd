/*
 * Turns a disagreement between two implementations into one line of text that says where they
 * part, with the "have" and "want" values. The network checks copy one NetworkState into both
 * memory layouts, run the reference on one and a kernel on the other, and convert the kernel's
 * balance back to a bias before comparing. The LZW and whole-GIF checks instead run the same code
 * twice, first inside a PlainPath scope and then after it, so the order of scope and second run
 * decides which path is measured. Checks stop at the first difference, because what follows it
 * would start from states that already differ.
 */
#pragma once

// Runs the plain reference and every faster path on the same input and
// describes the first difference, or gives "" when all agree: each kernel
// set this CPU has against NeuQuant's member functions, the buffered LZW
// coder against compress(), and whole frames with the plain path forced
// against the dispatched kernels. Shared by the kernel tests and the
// differential fuzz target.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../core/Probes.h"
#include "encoder/Flickerloom.h"
#include "encoder/Kernels.h"
#include "quantizer/kernels/ColourCacheLoop.h"
#include "quantizer/kernels/Dispatch.h"
#include "quantizer/kernels/QuantizerKernels.h"

namespace kerneldiff {

using Probe = NeuQuantProbe;
using Sample = std::array<int32_t, 3>;

// The array has room for kMaxKernelSets pointers, of which only the first count are filled in; the
// rest stay uninitialised and are not copied. The vector holds plain pointers and owns none of the
// sets.
inline std::vector<const QuantizerKernels*> kernelSets() {
    const QuantizerKernels* sets[kMaxKernelSets];
    const size_t count = supportedQuantizerKernels(sets);
    return std::vector<const QuantizerKernels*>(sets, sets + count);
}

// Forces the plain path while it lives, then restores the previous choice.
class PlainPath {
public:
    // The initialiser runs before the body, so the name is read before the plain path is forced.
    // The other way round, wasPlain would come out true each time and the destructor would never
    // switch back. A nested guard finds "plain" already and leaves it in force for the outer one.
    PlainPath() : wasPlain(std::strcmp(flickerloomKernelName(), "plain") == 0) { flickerloomForcePlainKernels(true); }
    ~PlainPath() { flickerloomForcePlainKernels(wasPlain); }
    // A copy would run the destructor a second time and could switch the path back while the first
    // guard still lives.
    PlainPath(const PlainPath&) = delete;
    PlainPath& operator=(const PlainPath&) = delete;

private:
    bool wasPlain;
};

// What contest and the moves read and write.
struct NetworkState {
    // Wider than the int16_t components of TrainingNetwork, so a state meant for the kernels has
    // to keep its values within -32768 to 32767.
    int32_t neurons[256][3];
    int32_t biases[256];
    int32_t frequencies[256];
};

// Overwrites just the three arrays a NetworkState has. The quantizer's other fields, such as its
// neighbour weights and sample factor, stay as its constructor left them.
inline void load(NeuQuant& quantizer, const NetworkState& state) {
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) Probe::neurons(quantizer)[i][c] = state.neurons[i][c];
        Probe::biases(quantizer)[i] = state.biases[i];
        Probe::frequencies(quantizer)[i] = state.frequencies[i];
    }
}

// Reads the starting network out of a quantizer built on no pixels and never trained, so the tests
// follow the constructor's values instead of repeating them.
inline NetworkState freshState() {
    NeuQuant quantizer(nullptr, 0, 1);
    NetworkState state;
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) state.neurons[i][c] = Probe::neurons(quantizer)[i][c];
        state.biases[i] = Probe::biases(quantizer)[i];
        state.frequencies[i] = Probe::frequencies(quantizer)[i];
    }
    return state;
}

// Converts to the layout the kernels work on: one array for each component instead of one row for
// each neuron. The casts narrow to 16 bits, so a component outside that range would start out
// different from the reference.
inline TrainingNetwork trainingNetwork(const NetworkState& state) {
    TrainingNetwork network;
    for (int i = 0; i < 256; ++i) {
        network.c0[i] = static_cast<int16_t>(state.neurons[i][0]);
        network.c1[i] = static_cast<int16_t>(state.neurons[i][1]);
        network.c2[i] = static_cast<int16_t>(state.neurons[i][2]);
        network.frequencies[i] = state.frequencies[i];
        // The kernels keep bias and frequency combined: bias -5 with frequency 3 is stored as -5 +
        // 3072 = 3067. The product is a 32-bit one, so frequencies have to stay below 2097152.
        network.balance[i] = state.biases[i] + state.frequencies[i] * 1024;
    }
    return network;
}

// "" when the kernel network holds the reference's neurons, frequencies and
// biases.
inline std::string compareNetworks(NeuQuant& reference, const TrainingNetwork& network) {
    // In the order of the reference's component index, so that c picks the same component on both
    // sides.
    const int16_t* const components[3] = {network.c0, network.c1, network.c2};
    for (int i = 0; i < 256; ++i) {
        std::ostringstream difference;
        for (int c = 0; c < 3; ++c) {
            if (components[c][i] != Probe::neurons(reference)[i][c]) {
                difference << "neuron " << i << " component " << c << ": have " << components[c][i] << ", want "
                           << Probe::neurons(reference)[i][c];
                return difference.str();
            }
        }
        // Checked before the bias, because the bias is worked out from the frequency and a wrong
        // frequency would otherwise show up as a wrong bias.
        if (network.frequencies[i] != Probe::frequencies(reference)[i]) {
            difference << "frequency " << i << ": have " << network.frequencies[i] << ", want "
                       << Probe::frequencies(reference)[i];
            return difference.str();
        }
        // Undoes the sum made in trainingNetwork: 3067 with frequency 3 gives 3067 - 3072 = -5
        // again.
        const int32_t bias = network.balance[i] - network.frequencies[i] * 1024;
        if (bias != Probe::biases(reference)[i]) {
            difference << "bias " << i << ": have " << bias << ", want " << Probe::biases(reference)[i];
            return difference.str();
        }
    }
    return "";
}

// contest() for each sample in turn, from `state`, against each set's.
inline std::string diffContest(const NetworkState& state, const std::vector<Sample>& samples) {
    for (const QuantizerKernels* kernels : kernelSets()) {
        // Reference and network are built anew for each kernel set but kept from sample to sample.
        // Each contest therefore starts from what the earlier ones left, and errors that need
        // several steps to appear can be found.
        NeuQuant reference(nullptr, 0, 1);
        load(reference, state);
        TrainingNetwork network = trainingNetwork(state);
        for (size_t k = 0; k < samples.size(); ++k) {
            const Sample& s = samples[k];
            const int32_t want = reference.contest(s[0], s[1], s[2]);
            const int32_t have = kernels->contest(network, s[0], s[1], s[2]);
            // The arrays are compared only when both chose the same neuron. With different choices
            // they would probably differ as well, and the choice is the more useful thing to
            // report.
            std::string difference = have == want ? compareNetworks(reference, network) : "";
            if (have != want) difference = "chosen: have " + std::to_string(have) + ", want " + std::to_string(want);
            if (!difference.empty()) {
                return std::string(kernels->name) + " contest, sample " + std::to_string(k) + " (" +
                       std::to_string(s[0]) + ", " + std::to_string(s[1]) + ", " + std::to_string(s[2]) +
                       "): " + difference;
            }
        }
    }
    return "";
}

// altersingle() and, for a size above 0, alterneigh() against each set's
// moveNeighbourhood.
inline std::string diffMove(const NetworkState& state, int32_t rate, int32_t size, int32_t position, const Sample& s) {
    NeuQuant reference(nullptr, 0, 1);
    load(reference, state);
    // Has to come first: setNeighbourhoodWeights reads the weights this stores in the reference.
    Probe::computeNeighborWeights(reference, rate, size);
    int32_t weights[kWeightSpan];
    int32_t reach = 0;
    // Fills weights and reach from the reference's own table, so both sides move by the same
    // weights and a difference can only come from the move.
    setNeighbourhoodWeights(rate, size, Probe::neighborWeights(reference), weights, reach);
    reference.altersingle(rate, position, s[0], s[1], s[2]);
    // With size 0 only the chosen neuron moves, and the kernel's single call must then match
    // altersingle() alone.
    if (size != 0) reference.alterneigh(size, position, s[0], s[1], s[2]);
    for (const QuantizerKernels* kernels : kernelSets()) {
        // The reference has moved once, before the loop; each set starts from the unmoved state
        // again and is compared with that one result.
        TrainingNetwork network = trainingNetwork(state);
        kernels->moveNeighbourhood(network, position, reach, weights, s[0], s[1], s[2]);
        const std::string difference = compareNetworks(reference, network);
        if (!difference.empty()) {
            return std::string(kernels->name) + " move, rate " + std::to_string(rate) + " size " +
                   std::to_string(size) + " at " + std::to_string(position) + ": " + difference;
        }
    }
    return "";
}

// Both sides are quantizers here, so biases compare directly, without the balance conversion.
// Beyond the network it covers the weights and the two training parameters, so a path that trains
// the same neurons but leaves other values behind is caught too.
inline std::string compareTrained(NeuQuant& have, NeuQuant& want) {
    std::ostringstream difference;
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (Probe::neurons(have)[i][c] != Probe::neurons(want)[i][c]) {
                difference << "neuron " << i << " component " << c << ": have " << Probe::neurons(have)[i][c]
                           << ", want " << Probe::neurons(want)[i][c];
                return difference.str();
            }
        }
        if (Probe::biases(have)[i] != Probe::biases(want)[i] ||
            Probe::frequencies(have)[i] != Probe::frequencies(want)[i]) {
            difference << "neuron " << i << " bias/frequency: have " << Probe::biases(have)[i] << "/"
                       << Probe::frequencies(have)[i] << ", want " << Probe::biases(want)[i] << "/"
                       << Probe::frequencies(want)[i];
            return difference.str();
        }
    }
    // What training leaves in the weight table counts as part of the result, even when the neurons
    // agree.
    for (int k = 0; k < 32; ++k) {
        if (Probe::neighborWeights(have)[k] != Probe::neighborWeights(want)[k]) {
            difference << "neighbour weight " << k << ": have " << Probe::neighborWeights(have)[k] << ", want "
                       << Probe::neighborWeights(want)[k];
            return difference.str();
        }
    }
    if (Probe::sampleFactor(have) != Probe::sampleFactor(want) ||
        Probe::rateDecrement(have) != Probe::rateDecrement(want)) {
        difference << "sampleFactor/rateDecrement: have " << Probe::sampleFactor(have) << "/"
                   << Probe::rateDecrement(have) << ", want " << Probe::sampleFactor(want) << "/"
                   << Probe::rateDecrement(want);
        return difference.str();
    }
    return "";
}

// learn() against learnWith() of each set, from the constructor's state or
// from `start`.
inline std::string diffTraining(const std::vector<uint8_t>& rgb, int32_t quality, const NetworkState* start = nullptr) {
    NeuQuant want(rgb.data(), rgb.size(), quality);
    if (start) load(want, *start);
    // Taken after the optional load and before learn(), so it holds the exact state the reference
    // trains from. Copied any later, the kernels would start from a trained network.
    NeuQuant untrained = want;
    want.learn();
    for (const QuantizerKernels* kernels : kernelSets()) {
        // A copy for each set, since learnWith changes it and the next set needs the untrained
        // state.
        NeuQuant have = untrained;
        have.learnWith(*kernels);
        const std::string difference = compareTrained(have, want);
        if (!difference.empty()) return std::string(kernels->name) + " training: " + difference;
    }
    return "";
}

// The next colour after `colour` (0xRRGGBB, wrapping) that the colour cache
// keeps in the same slot, so that each of the two evicts the other.
inline uint32_t collidingColour(uint32_t colour) {
    const uint32_t slot = colourCacheSlot(colour);
    // The mask makes the step after 0xFFFFFF land on 0. The search always ends: after at most a
    // full round it is back at the colour itself, which is what comes out if no other colour
    // shares the slot.
    uint32_t other = (colour + 1) & 0xFFFFFF;
    while (colourCacheSlot(other) != slot) other = (other + 1) & 0xFFFFFF;
    return other;
}

// Writes the high byte first, so 0x123456 becomes 0x12, 0x34, 0x56. Bits above the lowest 24 are
// dropped, and times of 0 adds nothing.
inline void appendColour(std::vector<uint8_t>& rgb, uint32_t colour, size_t times = 1) {
    for (size_t i = 0; i < times; ++i) {
        rgb.insert(rgb.end(), {uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour)});
    }
}

// map() against each set's lookup and mapPixelsWith, for a network that
// unbiasnet and inxbuild have made ready; `colours` holds RGB triples.
inline std::string diffLookup(NeuQuant& sorted, const std::vector<uint8_t>& colours) {
    // Built once from the finished network and shared by the single lookups of all sets.
    LookupPalette palette;
    buildLookupPalette(Probe::neurons(sorted), Probe::searchStart(sorted), palette);
    // Bytes left over after the last whole triple are ignored: 7 bytes count as 2 colours.
    const size_t count = colours.size() / 3;
    std::vector<uint8_t> want(count);
    for (size_t i = 0; i < count; ++i) {
        want[i] = static_cast<uint8_t>(sorted.map(colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]));
    }
    for (const QuantizerKernels* kernels : kernelSets()) {
        std::vector<uint8_t> mapped(count);
        // Maps the whole list in one pass, while lookup below takes each colour by itself. A
        // result that depends on the colours before it, as with two that share a cache slot, shows
        // only here.
        sorted.mapPixelsWith(*kernels, colours.data(), count, mapped.data());
        for (size_t i = 0; i < count; ++i) {
            const int have = kernels->lookup(palette, colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]);
            // One colour is checked both ways, and the message gives both numbers, which tells a
            // wrong lookup from a wrong pass over the frame.
            if (have != want[i] || mapped[i] != want[i]) {
                return std::string(kernels->name) + " lookup of (" + std::to_string(colours[3 * i]) + ", " +
                       std::to_string(colours[3 * i + 1]) + ", " + std::to_string(colours[3 * i + 2]) + "): have " +
                       std::to_string(have) + " alone and " + std::to_string(mapped[i]) + " in a frame, want " +
                       std::to_string(want[i]);
            }
        }
    }
    return "";
}

// The encoder's fields are kept beside its output, so a path that writes the right bytes but ends
// in a different state is noticed.
struct LzwResult {
    std::string data;
    LZWEncoderProbe::Fields fields;
};

// Encodes with whichever path is in force at the time of the call; the caller chooses it with
// PlainPath. The fields are read after encode(), and the result holds its own copies, so it
// outlives the encoder.
inline std::unique_ptr<LzwResult> encodeLzw(int32_t width, int32_t height, const std::vector<uint8_t>& indices,
                                            int32_t depth) {
    auto encoder = std::make_unique<LZWEncoder>(width, height, indices.data(), depth);
    std::ostringstream out;
    encoder->encode(out);
    return std::unique_ptr<LzwResult>(new LzwResult{out.str(), LZWEncoderProbe::fields(*encoder)});
}

// compress() against compressBuffered(): the image data and the fields.
inline std::string diffLzw(int32_t width, int32_t height, const std::vector<uint8_t>& indices, int32_t depth) {
    // Declared outside the block because the guard has to end before the second run while this
    // result is still needed.
    std::unique_ptr<LzwResult> want;
    {
        // The guard needs its name: an unnamed temporary would be destroyed at the end of this
        // statement and the reference would not run on the plain path.
        const PlainPath plain;
        want = encodeLzw(width, height, indices, depth);
    }
    const std::unique_ptr<LzwResult> have = encodeLzw(width, height, indices, depth);
    if (have->data != want->data) {
        // Stops at the end of the shorter output, so when one is a prefix of the other, say 3
        // bytes against 4, the difference is given as byte 3.
        size_t at = 0;
        while (at < have->data.size() && at < want->data.size() && have->data[at] == want->data[at]) ++at;
        return "buffered LZW: image data differs from byte " + std::to_string(at) + " (have " +
               std::to_string(have->data.size()) + " bytes, want " + std::to_string(want->data.size()) + ")";
    }
    if (!(have->fields == want->fields)) return "buffered LZW: fields after encode() differ";
    return "";
}

// One whole encoding job. All frames share the width and height, and each holds four bytes per
// pixel.
struct Animation {
    int32_t width = 1;
    int32_t height = 1;
    int32_t quality = 10;
    uint32_t transparent = 0;
    std::vector<std::vector<uint8_t>> frames;  // host frame bytes
};

// Follows the encoder's full sequence: settings, start, frames, finish, and only then the stream.
// str() returns a copy, so the text stays valid after the encoder is gone. A new encoder for each
// call keeps the two runs of a comparison independent.
inline std::string encodeAnimation(const Animation& animation) {
    Flickerloom encoder;
    encoder.setQuality(animation.quality);
    encoder.setTransparent(animation.transparent);
    encoder.setRepeat(0);
    encoder.start();
    for (const std::vector<uint8_t>& frame : animation.frames) {
        // The length is passed in pixels, not bytes: a 2 by 2 frame of 16 bytes gives 4.
        encoder.addFrame(frame.data(), static_cast<uint32_t>(frame.size() / 4), static_cast<uint32_t>(animation.width),
                         static_cast<uint32_t>(animation.height));
    }
    encoder.finish();
    return encoder.getStream()->str();
}

// The whole GIF with the plain path forced against the dispatched kernels.
inline std::string diffEncode(const Animation& animation) {
    // Same pattern as in diffLzw: the plain run ends with its scope, and the second run uses the
    // path that was in force before.
    std::string want;
    {
        const PlainPath plain;
        want = encodeAnimation(animation);
    }
    const std::string have = encodeAnimation(animation);
    if (have == want) return "";
    size_t at = 0;
    while (at < have.size() && at < want.size() && have[at] == want[at]) ++at;
    // The name is read after the guard has gone, so it is that of the kernels which produced
    // `have`.
    return std::string(flickerloomKernelName()) + " GIF differs from the plain path's from byte " + std::to_string(at) +
           " (have " + std::to_string(have.size()) + " bytes, want " + std::to_string(want.size()) + ")";
}

}  // namespace kerneldiff
