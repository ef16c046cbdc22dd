/*
 * Draws random host frames, and runs an encoder and its model side by side, checking their results
 * against each other. The encoder takes each call first and the model then gets the same
 * arguments, so both advance in step. Output gathers in the encoder's stream until drain takes it,
 * which checks a whole animation before telling the model that the stream was emptied.
 */
#include "ModelledEncoder.h"

HostFrame nextHostFrame(FuzzInput& input)
{
    HostFrame frame;
    const uint8_t shape = input.byte();
    frame.width = input.range(0, 48);
    frame.height = input.range(0, 48);
    uint64_t pixels = static_cast<uint64_t>(frame.width) * frame.height;
    switch (shape % 16) {
    case 10:
        // More pixels than the sides cover: 4x3 gives a count of 13 to 76.
        pixels += input.range(1, 64);
        break;
    case 11:
        pixels = input.range(0, static_cast<uint32_t>(pixels));
        break;
    case 12:
        frame.width = input.range(0, 400);
        frame.height = input.range(0, 400);
        pixels = static_cast<uint64_t>(frame.width) * frame.height;
        break;
    case 13:
        // Sides of 2^31 and more, and beyond the GIF limit of 65535.
        frame.width = input.u32();
        frame.height = input.u32();
        // Drawn apart from the huge sides, so the buffer stays at 16384 bytes or less.
        pixels = input.range(0, 4096);
        break;
    default:
        break;
    }
    frame.pixelCount = static_cast<uint32_t>(pixels);
    frame.bytes = input.bytes(4 * static_cast<size_t>(frame.pixelCount));
    return frame;
}

void ModelledEncoder::start()
{
    expectTrue(encoder_.start(), "start() failed");
    model_.start();
}

bool ModelledEncoder::finish()
{
    const bool finished = encoder_.finish();
    expectEqual(finished, model_.finish(), "finish()");
    return finished;
}

bool ModelledEncoder::addFrame(const uint8_t* bytes, uint32_t pixelCount, uint32_t frameWidth, uint32_t frameHeight)
{
    const std::string before = content();
    const bool added = encoder_.addFrame(bytes, pixelCount, frameWidth, frameHeight);
    const std::string what = "addFrame of " + std::to_string(pixelCount) + " pixels as " +
                             std::to_string(frameWidth) + "x" + std::to_string(frameHeight);
    expectEqual(added, model_.addFrame(bytes, pixelCount, frameWidth, frameHeight), what);
    if (!added) {
        expectTrue(content() == before, what + " was refused but changed the stream");
    }
    return added;
}

std::string ModelledEncoder::content()
{
    return encoder_.getStream()->str();
}

std::string ModelledEncoder::drain()
{
    const std::string taken = content();
    recordOutput(taken);
    if (model_.holdsWholeAnimation()) {
        model_.checkWholeAnimation(taken);
    }
    std::stringstream& stream = *encoder_.getStream();
    stream.str(std::string());
    // str() replaces the text but leaves the state flags, and a seek fails while failbit is set,
    // so the flags are cleared before both positions go back to 0.
    stream.clear();
    stream.seekg(0);
    stream.seekp(0);
    model_.drained();
    return taken;
}
