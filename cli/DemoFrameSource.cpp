#include "Demo.h"
#include "FrameSource.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTau = 6.283185307179586;

struct Colour {
    double red;
    double green;
    double blue;
};

Colour mix(Colour a, Colour b, double amount) {
    return {a.red + (b.red - a.red) * amount, a.green + (b.green - a.green) * amount,
            a.blue + (b.blue - a.blue) * amount};
}

// A cyclic rainbow: smooth everywhere, so every frame is full of gradients
// that a 256-colour palette has to work for. Tabulated once, because the
// encoder, not the painting, should be what the demo spends its time on.
class Rainbow {
public:
    Rainbow() {
        for (int i = 0; i <= kSteps; ++i) {
            const double t = static_cast<double>(i) / kSteps;
            table[i] = {0.5 + 0.5 * std::cos(kTau * t), 0.5 + 0.5 * std::cos(kTau * (t - 0.33)),
                        0.5 + 0.5 * std::cos(kTau * (t - 0.67))};
        }
    }

    // `t` wraps around: 0.25 and 1.25 give the same colour.
    Colour at(double t) const {
        const double position = (t - std::floor(t)) * kSteps;
        const int index = std::min(static_cast<int>(position), kSteps - 1);
        return mix(table[index], table[index + 1], position - index);
    }

private:
    static constexpr int kSteps = 1024;
    Colour table[kSteps + 1];
};

uint8_t toByte(double value) {
    return static_cast<uint8_t>(std::clamp(value, 0.0, 1.0) * 255.0 + 0.5);
}

struct Orb {
    double radius;
    double spanX, spanY;
    int cyclesX, cyclesY;
    double offset;
    Colour colour;
};

// A moving plasma under three glowing orbs that trace Lissajous curves and a
// ring that breathes. Every motion runs a whole number of cycles over the
// animation, so the loop has no seam, and only plain arithmetic goes in, so
// every run renders the same frames.
class DemoFrameSource : public FrameSource {
public:
    // Renders in claim(): the painting keeps its scratch rows in the source.
    FrameStatus claim(Frame& frame, std::string&) override {
        if (frameIndex == kDemoFrameCount) return FrameStatus::End;
        frame.index = static_cast<uint64_t>(frameIndex);
        frame.size = FrameSize{kDemoWidth, kDemoHeight};
        frame.pixels.resize(static_cast<size_t>(frame.size.pixelCount() * 4));
        frame.origin = "demo frame " + std::to_string(frameIndex + 1);
        render(static_cast<double>(frameIndex) / kDemoFrameCount, frame.pixels.data());
        ++frameIndex;
        return FrameStatus::Ready;
    }

    bool load(Frame&, std::string&) const override { return true; }
    std::optional<uint64_t> frameCount() const override { return kDemoFrameCount; }

private:
    void render(double time, uint8_t* out) {
        const double phase = kTau * time;
        const double width = kDemoWidth;
        const double height = kDemoHeight;
        const double centreX = width / 2;
        const double centreY = height / 2;
        const double swirlX = centreX + 0.3 * width * std::cos(phase);
        const double swirlY = centreY + 0.3 * height * std::sin(2 * phase);

        static const Orb orbs[] = {
            {34, 0.36, 0.30, 1, 2, 0.0, {1.0, 0.95, 0.80}},
            {26, 0.40, 0.34, 2, 1, 1.7, {0.80, 1.0, 0.95}},
            {20, 0.30, 0.38, 3, 2, 3.9, {1.0, 0.85, 1.0}},
        };
        double orbX[3];
        double orbY[3];
        for (int i = 0; i < 3; ++i) {
            orbX[i] = centreX + orbs[i].spanX * width * std::sin(orbs[i].cyclesX * phase + orbs[i].offset);
            orbY[i] = centreY + orbs[i].spanY * height * std::sin(orbs[i].cyclesY * phase + 2 * orbs[i].offset);
        }
        // Beyond three radii an orb's glow is below a millionth.
        constexpr double kGlowReach = 3.0;
        const double ringRadius = height * (0.30 + 0.06 * std::sin(2 * phase));
        const double ringThickness = 5.0;
        const double corner = std::hypot(centreX, centreY);

        // The plasma's plane waves separate into a row part and a column part.
        for (int x = 0; x < kDemoWidth; ++x) {
            columnWave[x] = std::sin(x * 0.021 + phase);
            diagonalSin[x] = std::sin(x * 0.013);
            diagonalCos[x] = std::cos(x * 0.013);
        }

        for (int y = 0; y < kDemoHeight; ++y) {
            const double rowWave = std::sin(y * 0.027 - phase);
            const double rowDiagonalSin = std::sin(y * 0.017 + 2 * phase);
            const double rowDiagonalCos = std::cos(y * 0.017 + 2 * phase);
            for (int x = 0; x < kDemoWidth; ++x) {
                const double swirlDx = x - swirlX;
                const double swirlDy = y - swirlY;
                const double swirl = std::sqrt(swirlDx * swirlDx + swirlDy * swirlDy);
                const double diagonalWave = diagonalSin[x] * rowDiagonalCos + diagonalCos[x] * rowDiagonalSin;
                const double plasma =
                    (columnWave[x] + rowWave + diagonalWave + std::sin(swirl * 0.035 - 2 * phase)) / 4;
                Colour colour = rainbow.at(0.5 + 0.5 * plasma + time);

                const double centreDx = x - centreX;
                const double centreDy = y - centreY;
                const double fromCentre = std::sqrt(centreDx * centreDx + centreDy * centreDy);
                const double ring = 1.0 - std::abs(fromCentre - ringRadius) / ringThickness;
                if (ring > 0) colour = mix(colour, rainbow.at(time * 2 + fromCentre / corner + 0.5), ring * 0.85);

                for (int i = 0; i < 3; ++i) {
                    const double dx = (x - orbX[i]) / orbs[i].radius;
                    const double dy = (y - orbY[i]) / orbs[i].radius;
                    const double distanceSquared = dx * dx + dy * dy;
                    if (distanceSquared < kGlowReach * kGlowReach) {
                        colour = mix(colour, orbs[i].colour, std::exp(-distanceSquared * 1.5));
                    }
                }

                const double shade = 1.0 - 0.35 * (fromCentre / corner) * (fromCentre / corner);
                out[0] = 0xFF;
                out[1] = toByte(colour.red * shade);
                out[2] = toByte(colour.green * shade);
                out[3] = toByte(colour.blue * shade);
                out += 4;
            }
        }
    }

    Rainbow rainbow;
    double columnWave[kDemoWidth];
    double diagonalSin[kDemoWidth];
    double diagonalCos[kDemoWidth];
    int frameIndex = 0;
};

}  // namespace

std::unique_ptr<FrameSource> makeDemoFrameSource() {
    return std::make_unique<DemoFrameSource>();
}
