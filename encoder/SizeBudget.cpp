#include "SizeBudget.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "Flickerloom.h"
#include "FramePlanner.h"
#include "ShownFrames.h"

namespace {

// Consecutive frames in each run of the sample: the optimising mode writes
// what changes from frame to frame, so single frames would look like cuts.
constexpr uint64_t kSampleRun = 5;
// The first frames of a run come after a jump, when the screen is as good
// as the palette makes it; the frames after a smooth stretch need more
// rewriting. These are left out of the prediction.
constexpr size_t kSampleWarmUp = 2;
// About this share of the clip is sampled...
constexpr uint64_t kSampleShare = 6;
// ...in at least this many runs; a clip with fewer frames than they take is
// sampled whole.
constexpr uint64_t kFewestSampleRuns = 4;

// Rungs the sample is encoded at, spread over the ladder: fewer leave the
// sizes between them to a guess, more cost as much as a whole encode.
constexpr size_t kSampledRungs = 4;
// A prediction this far past the budget is taken as a miss.
constexpr double kClearMiss = 1.15;
// A rung stopped once past the budget tells the whole clip's size when it
// got at least this far: 1 / this of the clip.
constexpr uint64_t kShortestExtrapolation = 4;

using Clock = std::chrono::steady_clock;

std::vector<SizeBudgetRung> makeLadder() {
    // Steps grow with the level: each shrinks the file by some 2-10% on the
    // bench clips. Odd levels below 10 are left out: the coder's bound is
    // half the level, so each gives its even neighbour's bound, and 5, 7
    // and 9 only keep more of the screen than 4, 6 and 8, which can make
    // the file larger.
    const int32_t levels[] = {0,  2,  4,  6,  8,  10, 12, 14, 16,  18,  20,  23,  26,  30,  34, 38,
                              43, 48, 54, 60, 67, 75, 84, 94, 105, 117, 130, 145, 160, 180, 200};
    std::vector<SizeBudgetRung> ladder;
    for (int32_t level : levels) ladder.push_back(SizeBudgetRung{kSizeBudgetRefine, level});
    return ladder;
}

// One rung encoded over a pass's frames.
struct Chain {
    size_t rung = 0;
    Flickerloom encoder;
    // Stops once more than this is written; 0 never stops.
    uint64_t stopAbove = 0;
    bool keepBytes = false;
    std::string bytes;
    uint64_t byteCount = 0;
    // Past stopAbove: set by the chain's own work...
    bool overBudget = false;
    // ...and then, under the pass's lock, this: the chain adds no more frames.
    bool stopped = false;
    // Bytes by the pass position of the frame they belong to: a frame is
    // settled once the next frame that changes something is added.
    std::vector<uint64_t> frameBytes;
    uint64_t heldPosition = 0;
    // Settled frames being coded on threads of their own, oldest first,
    // with the position each belongs to.
    std::deque<std::pair<std::future<std::string>, uint64_t>> coding;
};

// A frame of a pass on its way through the workers.
struct Slot {
    uint64_t position = UINT64_MAX;
    std::vector<uint8_t> host;
    std::vector<uint32_t> screen;
    FrameAnalysis analysis;
    bool hostReady = false;
    bool screenReady = false;
    bool analysed = false;
};

// Counts (and keeps, when asked) bytes of the chain's GIF that belong to
// the frame at `position`.
void account(Chain& chain, uint64_t position, const std::string& written) {
    chain.byteCount += written.size();
    chain.frameBytes[position] += written.size();
    if (chain.keepBytes && !chain.overBudget) chain.bytes += written;
    if (chain.stopAbove > 0 && chain.byteCount > chain.stopAbove) {
        chain.overBudget = true;
        std::string().swap(chain.bytes);
    }
}

// Moves what the encoder wrote itself (the header, the trailer) into the chain.
void drain(Chain& chain) {
    std::stringstream& stream = *chain.encoder.getStream();
    const std::string written = stream.str();
    stream.str("");
    stream.clear();
    account(chain, chain.heldPosition, written);
}

// Codes settled frames, on another thread when `threaded`; they belong to
// the frame held until now, and `position` is held from here on.
void code(Chain& chain, std::vector<SettledFrame>& settled, uint64_t position, bool threaded) {
    if (settled.empty()) return;
    for (SettledFrame& frame : settled) {
        const auto write = [](const SettledFrame& done) {
            std::string bytes;
            writeSettledFrame(done, bytes);
            return bytes;
        };
        std::future<std::string> bytes;
        if (threaded) {
            try {
                bytes = std::async(std::launch::async, write, std::move(frame));
            } catch (const std::system_error&) {
            }
        }
        if (!bytes.valid()) {
            std::promise<std::string> done;
            done.set_value(write(frame));
            bytes = done.get_future();
        }
        chain.coding.emplace_back(std::move(bytes), chain.heldPosition);
    }
    settled.clear();
    chain.heldPosition = position;
}

// Takes coded frames in order until at most `keep` are left coding.
void collect(Chain& chain, size_t keep) {
    while (chain.coding.size() > keep) {
        const std::string bytes = chain.coding.front().first.get();
        account(chain, chain.coding.front().second, bytes);
        chain.coding.pop_front();
    }
}

class Pass {
public:
    Pass(const SizeBudgetFrames& frames, const SizeBudgetRequest& request, const std::vector<uint64_t>& order,
         std::vector<std::unique_ptr<Chain>>& chains, SizeBudgetProgress progress)
        : frames(frames), request(request), order(order), chains(chains), report(std::move(progress)) {
        report.framesTotal = order.size();
        for (auto& chain : chains) chain->frameBytes.assign(order.size(), 0);
    }

    bool run(std::string& failure) {
        const bool ran = request.threads <= 1 ? runHere() : runOnThreads();
        if (!ran) {
            failure = error;
            return false;
        }
        std::vector<SettledFrame> settled;
        for (auto& chain : chains) {
            if (chain->stopped) {
                collect(*chain, 0);
                continue;
            }
            chain->encoder.heldFrame(settled);
            code(*chain, settled, order.size() - 1, false);
            collect(*chain, 0);
            chain->encoder.finish();
            drain(*chain);
        }
        return true;
    }

private:
    size_t pixelCount() const { return size_t{request.width} * request.height; }

    bool readHost(Slot& slot, std::string& readError) const {
        slot.host.resize(4 * pixelCount());
        return frames.read(order[slot.position], slot.host.data(), readError);
    }

    void toScreen(Slot& slot, const FrameAnalyzer& analyzer) const {
        slot.screen.resize(pixelCount());
        hostToScreenPixels(slot.host.data(), pixelCount(), analyzer.settings(), slot.screen.data());
    }

    // Adds the slot's frame to the chain, its settled frames coded on
    // other threads when there are; false when the encoder refuses it.
    bool add(Chain& chain, const Slot& slot, const Slot* previous, std::vector<SettledFrame>& settled) const {
        const int32_t delay = frames.delay(order[slot.position]);
        if (delay >= 0) chain.encoder.setDelay(delay * 10);
        settled.clear();
        // The shared analysis is the first chain's; where its palette hung on
        // that chain's lossy level, this chain analyses the frame itself.
        FrameAnalysis own;
        const FrameAnalysis* analysis = &slot.analysis;
        if (slot.position > 0 && slot.analysis.dependsOnLossy && &chain != chains.front().get()) {
            if (!chain.encoder.frameAnalyzer()->analyse(slot.screen.data(), previous->screen.data(), own)) return false;
            analysis = &own;
        }
        const bool added = slot.position == 0 ? chain.encoder.addFrame(slot.host.data(),
                                                                        static_cast<uint32_t>(pixelCount()),
                                                                        request.width, request.height)
                                              : chain.encoder.addAnalysedFrame(slot.screen.data(), *analysis,
                                                                               request.width, request.height, &settled);
        if (!added) return false;
        drain(chain);
        const bool threaded = request.threads > 1;
        code(chain, settled, slot.position, threaded);
        collect(chain, threaded ? codersPerChain() : 0);
        return true;
    }

    // Frames each chain codes at once: the threads shared out. A chain
    // learns its size as frames come back, so more would stop a rung past
    // the budget later.
    size_t codersPerChain() const { return std::max<size_t>(2, request.threads / chains.size()); }

    void refused(const Slot& slot) {
        error = "frame " + std::to_string(order[slot.position] + 1) + ": the encoder refused the frame (out of memory?)";
    }

    bool runHere() {
        Slot slots[2];
        std::vector<SettledFrame> settled;
        for (uint64_t position = 0; position < order.size(); ++position) {
            Slot& slot = slots[position % 2];
            slot.position = position;
            if (!readHost(slot, error)) return false;
            if (position == 0) {
                for (auto& chain : chains) {
                    if (!add(*chain, slot, nullptr, settled)) {
                        refused(slot);
                        return false;
                    }
                }
                toScreen(slot, *chains.front()->encoder.frameAnalyzer());
            } else {
                const FrameAnalyzer& analyzer = *chains.front()->encoder.frameAnalyzer();
                toScreen(slot, analyzer);
                if (!analyzer.analyse(slot.screen.data(), slots[(position + 1) % 2].screen.data(), slot.analysis)) {
                    error = "out of memory";
                    return false;
                }
            }
            bool anyLive = false;
            for (auto& chain : chains) {
                if (chain->stopped) continue;
                if (position > 0 && !add(*chain, slot, &slots[(position + 1) % 2], settled)) {
                    refused(slot);
                    return false;
                }
                chain->stopped = chain->overBudget;
                anyLive |= !chain->stopped;
            }
            report.framesDone = position + 1;
            if (request.progress) request.progress(report);
            if (!anyLive) break;
        }
        return true;
    }

    // Workers read, convert and analyse frames ahead; each chain adds them
    // in order on a thread of its own, so the chains' serial work overlaps.
    bool runOnThreads() {
        const unsigned workerCount =
            std::max(1u, request.threads > chains.size() ? request.threads - static_cast<unsigned>(chains.size()) : 1u);
        slots = std::vector<Slot>(workerCount + chains.size() + 2);
        committed.assign(chains.size(), 0);
        std::vector<std::thread> threads;
        try {
            for (unsigned w = 0; w < workerCount; ++w) threads.emplace_back([this] { work(); });
            for (size_t c = 0; c < chains.size(); ++c) threads.emplace_back([this, c] { encode(c); });
        } catch (const std::system_error&) {
            stop("cannot start a thread");
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (!finished()) {
                changed.wait_for(lock, std::chrono::milliseconds(100));
                report.framesDone = framesDone();
                const SizeBudgetProgress shown = report;
                lock.unlock();
                if (request.progress) request.progress(shown);
                lock.lock();
            }
        }
        for (std::thread& thread : threads) thread.join();
        return !failed;
    }

    // Under the lock from here on.
    bool finished() const { return failed || liveChains() == 0 || framesDone() == order.size(); }

    size_t liveChains() const {
        size_t live = 0;
        for (size_t c = 0; c < chains.size(); ++c) live += !chains[c]->stopped && committed[c] < order.size();
        return live;
    }

    // Frames every running chain has added.
    uint64_t framesDone() const {
        uint64_t done = order.size();
        for (size_t c = 0; c < chains.size(); ++c) {
            if (!chains[c]->stopped) done = std::min(done, committed[c]);
        }
        return done;
    }

    void stop(const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed) error = why;
        failed = true;
        changed.notify_all();
    }

    Slot& slotFor(uint64_t position) { return slots[position % slots.size()]; }

    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // A slot is free once every running chain has added its frame
            // and the frame after it, which was analysed against it.
            changed.wait(lock, [this] {
                return failed || liveChains() == 0 || claimed >= order.size() ||
                       claimed + 1 < framesDone() + slots.size();
            });
            if (failed || liveChains() == 0 || claimed >= order.size()) return;
            const uint64_t position = claimed++;
            Slot& slot = slotFor(position);
            slot.position = position;
            slot.hostReady = slot.screenReady = slot.analysed = false;
            lock.unlock();
            std::string readError;
            const bool read = readHost(slot, readError);
            lock.lock();
            if (!read) {
                if (!failed) error = readError;
                failed = true;
                changed.notify_all();
                return;
            }
            slot.hostReady = true;
            changed.notify_all();
            changed.wait(lock, [this] { return failed || analyzer != nullptr; });
            if (failed) return;
            lock.unlock();
            toScreen(slot, *analyzer);
            lock.lock();
            slot.screenReady = true;
            changed.notify_all();
            if (position > 0) {
                Slot& previous = slotFor(position - 1);
                changed.wait(lock, [&] { return failed || (previous.position == position - 1 && previous.screenReady); });
                if (failed) return;
                lock.unlock();
                const bool analysed = analyzer->analyse(slot.screen.data(), previous.screen.data(), slot.analysis);
                lock.lock();
                if (!analysed) {
                    if (!failed) error = "out of memory";
                    failed = true;
                    changed.notify_all();
                    return;
                }
            }
            slot.analysed = true;
            changed.notify_all();
        }
    }

    void encode(size_t c) {
        Chain& chain = *chains[c];
        std::vector<SettledFrame> settled;
        std::unique_lock<std::mutex> lock(mutex);
        for (uint64_t position = 0; position < order.size(); ++position) {
            Slot& slot = slotFor(position);
            changed.wait(lock, [&] {
                return failed || (slot.position == position && (position == 0 ? slot.hostReady : slot.analysed));
            });
            if (failed) return;
            lock.unlock();
            const bool added = add(chain, slot, position > 0 ? &slotFor(position - 1) : nullptr, settled);
            lock.lock();
            if (!added) {
                if (!failed) refused(slot);
                failed = true;
                changed.notify_all();
                return;
            }
            if (position == 0 && c == 0) {
                analyzer = chain.encoder.frameAnalyzer();
                changed.notify_all();
            }
            // The first frame's slot holds the screen the next one is
            // analysed against; it is made once the analyser exists.
            if (position == 0) {
                changed.wait(lock, [&] { return failed || slot.screenReady; });
                if (failed) return;
            }
            committed[c] = position + 1;
            chain.stopped = chain.overBudget;
            changed.notify_all();
            if (chain.stopped) return;
        }
    }

    const SizeBudgetFrames& frames;
    const SizeBudgetRequest& request;
    const std::vector<uint64_t>& order;
    std::vector<std::unique_ptr<Chain>>& chains;
    SizeBudgetProgress report;
    std::string error;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots;
    std::vector<uint64_t> committed;
    uint64_t claimed = 0;
    const FrameAnalyzer* analyzer = nullptr;
    bool failed = false;
};

// The sample: runs of consecutive frames, each in the middle of its share
// of the clip (a run at the very start or end stands for half a share: on
// a clip whose frames grow, such runs miss by several per cent); the whole
// clip when it is short.
std::vector<uint64_t> sampleOrder(uint64_t frameCount) {
    const uint64_t runs = std::max(kFewestSampleRuns, frameCount / (kSampleShare * kSampleRun));
    std::vector<uint64_t> order;
    if (runs * kSampleRun * 2 > frameCount) {
        for (uint64_t f = 0; f < frameCount; ++f) order.push_back(f);
        return order;
    }
    for (uint64_t run = 0; run < runs; ++run) {
        const uint64_t middle = (2 * run + 1) * frameCount / (2 * runs);
        const uint64_t start = middle - kSampleRun / 2;
        for (uint64_t f = start; f < start + kSampleRun; ++f) order.push_back(f);
    }
    return order;
}

// What the passes have learnt of each rung.
struct Knowledge {
    enum class State { Unknown, Fits, TooBig };
    std::vector<State> state;
    std::vector<uint64_t> bytes;
    // The whole clip's size: measured, or extrapolated from a rung stopped
    // far enough into the clip; 0 where unknown.
    std::vector<double> wholeClip;
    // From the sample: the predicted size of the whole clip; 0 where not sampled.
    std::vector<double> sampled;
};

// The sample's prediction for every rung: log-linear between sampled rungs.
std::vector<double> interpolate(const std::vector<double>& sampled) {
    std::vector<double> predicted(sampled.size(), 0);
    std::vector<size_t> known;
    for (size_t r = 0; r < sampled.size(); ++r) {
        if (sampled[r] > 0) known.push_back(r);
    }
    for (size_t r = 0; r < sampled.size(); ++r) {
        const auto above = std::lower_bound(known.begin(), known.end(), r);
        if (above == known.end()) {
            predicted[r] = sampled[known.back()];
        } else if (*above == r || above == known.begin()) {
            predicted[r] = sampled[*above];
        } else {
            const size_t high = *above;
            const size_t low = *(above - 1);
            const double t = static_cast<double>(r - low) / static_cast<double>(high - low);
            predicted[r] = std::exp((1 - t) * std::log(sampled[low]) + t * std::log(sampled[high]));
        }
    }
    return predicted;
}

// The prediction for the whole clip, corrected by the nearest rung whose
// full size is known.
std::vector<double> predict(const Knowledge& known) {
    std::vector<double> predicted = interpolate(known.sampled);
    std::vector<double> measured(predicted.size(), 0);
    for (size_t r = 0; r < predicted.size(); ++r) {
        if (known.wholeClip[r] > 0) {
            measured[r] = known.wholeClip[r] / predicted[r];
        }
    }
    std::vector<double> corrected = predicted;
    for (size_t r = 0; r < predicted.size(); ++r) {
        size_t best = SIZE_MAX;
        for (size_t m = 0; m < measured.size(); ++m) {
            if (measured[m] <= 0) continue;
            const size_t distance = m > r ? m - r : r - m;
            if (best == SIZE_MAX || distance < (best > r ? best - r : r - best)) best = m;
        }
        if (best != SIZE_MAX) corrected[r] *= measured[best];
    }
    return corrected;
}

std::vector<int32_t> levelsOf(const std::vector<std::unique_ptr<Chain>>& chains) {
    std::vector<int32_t> levels;
    for (const auto& chain : chains) levels.push_back(sizeBudgetLadder()[chain->rung].lossy);
    return levels;
}

std::unique_ptr<Chain> makeChain(size_t rung, const SizeBudgetRequest& request) {
    auto chain = std::make_unique<Chain>();
    chain->rung = rung;
    if (request.configure) request.configure(chain->encoder);
    chain->encoder.setOptimize(true);
    chain->encoder.setRefine(sizeBudgetLadder()[rung].refine);
    chain->encoder.setLossy(sizeBudgetLadder()[rung].lossy);
    chain->encoder.start();
    return chain;
}

// The rungs of the next whole-clip pass: the predicted first fit and the
// rung above it first, then their neighbours, more of them below (a sample
// tends to predict a little small: it starts afresh at each run), all
// strictly between the
// last rung known too big (`low`, -1 for none) and the first known to fit
// (`high`, the ladder's length for none).
std::vector<size_t> window(const std::vector<double>& predicted, uint64_t budget, long long low, long long high,
                           size_t width) {
    long long first = high;
    for (long long r = low + 1; r < high; ++r) {
        if (predicted[static_cast<size_t>(r)] <= static_cast<double>(budget)) {
            first = r;
            break;
        }
    }
    std::vector<size_t> picked;
    const auto consider = [&](long long r) {
        if (r > low && r < high && picked.size() < width) picked.push_back(static_cast<size_t>(r));
    };
    // Nothing is predicted to fit: the last rung alone says whether it does,
    // unless the prediction is close.
    const auto last = static_cast<long long>(predicted.size()) - 1;
    if (first == static_cast<long long>(predicted.size()) &&
        predicted[predicted.size() - 1] > kClearMiss * static_cast<double>(budget)) {
        consider(last);
        return picked;
    }
    consider(first - 1);
    consider(first);
    consider(first + 1);
    for (long long step = 2; picked.size() < width && step < high - low; ++step) {
        consider(first + step);
        consider(first - step);
    }
    std::sort(picked.begin(), picked.end());
    return picked;
}

// Hundredths of a second configure() gives each frame: what the encoder
// writes for a one-pixel clip of one frame.
int32_t configuredDelay(const SizeBudgetRequest& request) {
    Flickerloom encoder;
    if (request.configure) request.configure(encoder);
    encoder.setOptimize(true);
    encoder.start();
    const uint8_t pixel[4] = {255, 0, 0, 0};
    encoder.addFrame(pixel, 1, 1, 1);
    encoder.finish();
    const std::string gif = encoder.getStream()->str();
    ShownFrames shown(gif);
    return shown.next() ? shown.delay() : 0;
}

// PSNR of what a decoder shows of `gif` against the clip. Each source frame
// is compared with the GIF frame on screen when it starts (frames that
// change nothing are joined to the one before); when no frame has a delay,
// frames are matched in order.
bool measurePsnr(const std::string& gif, const SizeBudgetFrames& frames, const SizeBudgetRequest& request,
                 const PlannerSettings& screenSettings, double& psnr, std::string& error) {
    const uint64_t frameCount = frames.count();
    const size_t pixels = size_t{request.width} * request.height;
    const int32_t fixedDelay = configuredDelay(request);
    std::vector<int64_t> starts(frameCount, 0);
    for (uint64_t f = 1; f < frameCount; ++f) {
        const int32_t delay = frames.delay(f - 1);
        starts[f] = starts[f - 1] + (delay >= 0 ? delay : fixedDelay);
    }
    const bool timed = frameCount > 1 && starts.back() > 0;

    ShownFrames shown(gif);
    if (!shown.next() || static_cast<size_t>(shown.width()) * static_cast<size_t>(shown.height()) != pixels) {
        error = "the GIF written cannot be read back";
        return false;
    }
    bool more = true;
    int64_t nextStart = shown.delay();
    std::vector<uint8_t> host(4 * pixels);
    std::vector<uint32_t> source(pixels);
    uint64_t squaredError = 0;
    const auto advance = [&] {
        more = shown.next();
        if (more) nextStart += shown.delay();
    };
    for (uint64_t f = 0; f < frameCount; ++f) {
        if (timed) {
            while (more && nextStart <= starts[f]) advance();
        } else if (f > 0 && more) {
            advance();
        }
        if (!frames.read(f, host.data(), error)) return false;
        hostToScreenPixels(host.data(), pixels, screenSettings, source.data());
        squaredError += shownSquaredError(shown.screen().data(), source.data(), pixels);
    }
    if (shown.damaged()) {
        error = "the GIF written cannot be read back";
        return false;
    }
    psnr = psnrOf(squaredError, frameCount * pixels);
    return true;
}

}  // namespace

const std::vector<SizeBudgetRung>& sizeBudgetLadder() {
    static const std::vector<SizeBudgetRung> ladder = makeLadder();
    return ladder;
}

uint64_t shownSquaredError(const uint32_t* shown, const uint32_t* source, size_t pixelCount) {
    constexpr uint64_t kWorst = 3 * 255 * 255;
    uint64_t sum = 0;
    for (size_t p = 0; p < pixelCount; ++p) {
        const uint32_t a = shown[p];
        const uint32_t b = source[p];
        if (a == b) continue;
        if (a == kTransparentPixel || b == kTransparentPixel) {
            sum += kWorst;
            continue;
        }
        const int32_t red = static_cast<int32_t>(a >> 16 & 0xFF) - static_cast<int32_t>(b >> 16 & 0xFF);
        const int32_t green = static_cast<int32_t>(a >> 8 & 0xFF) - static_cast<int32_t>(b >> 8 & 0xFF);
        const int32_t blue = static_cast<int32_t>(a & 0xFF) - static_cast<int32_t>(b & 0xFF);
        sum += static_cast<uint64_t>(red * red + green * green + blue * blue);
    }
    return sum;
}

double psnrOf(uint64_t squaredError, uint64_t pixels) {
    if (squaredError == 0) return std::numeric_limits<double>::infinity();
    const double meanSquaredError = static_cast<double>(squaredError) / (3.0 * static_cast<double>(pixels));
    return 10.0 * std::log10(255.0 * 255.0 / meanSquaredError);
}

bool encodeWithinSize(const SizeBudgetFrames& frames, const SizeBudgetRequest& request, SizeBudgetResult& result,
                      std::string& error) {
    result = SizeBudgetResult();
    const uint64_t frameCount = frames.count();
    if (frameCount == 0) {
        error = "no frames to encode";
        return false;
    }
    const std::vector<SizeBudgetRung>& ladder = sizeBudgetLadder();
    const size_t rungs = ladder.size();
    Knowledge known;
    known.state.assign(rungs, Knowledge::State::Unknown);
    known.bytes.assign(rungs, 0);
    known.wholeClip.assign(rungs, 0);
    known.sampled.assign(rungs, 0);
    // The GIF of the first rung known to fit.
    std::string bestGif;
    // How source pixels become screen pixels, as the encoders do it.
    PlannerSettings screenSettings;
    int passNumber = 0;

    try {
        // The sample, at kSampledRungs rungs spread over the ladder.
        {
            const std::vector<uint64_t> order = sampleOrder(frameCount);
            const size_t spread = kSampledRungs;
            std::vector<std::unique_ptr<Chain>> chains;
            for (size_t k = 0; k < spread; ++k) chains.push_back(makeChain(k * (rungs - 1) / (spread - 1), request));
            SizeBudgetProgress progress;
            progress.pass = ++passNumber;
            progress.sample = true;
            progress.lossyLevels = levelsOf(chains);
            const Clock::time_point started = Clock::now();
            Pass pass(frames, request, order, chains, progress);
            if (!pass.run(error)) return false;
            SizeBudgetPass record;
            record.sample = true;
            record.frames = order.size();
            for (auto& chain : chains) {
                // The first frame once, then the mean of the frames that
                // follow the frame before them in the clip, for every other.
                uint64_t steadyBytes = 0;
                uint64_t steadyFrames = 0;
                size_t runStart = 0;
                for (size_t p = 1; p < order.size(); ++p) {
                    if (order[p] != order[p - 1] + 1) runStart = p;
                    if (p < runStart + kSampleWarmUp) continue;
                    steadyBytes += chain->frameBytes[p];
                    ++steadyFrames;
                }
                double estimate = static_cast<double>(chain->frameBytes[0]);
                if (steadyFrames > 0) {
                    estimate += static_cast<double>(steadyBytes) / static_cast<double>(steadyFrames) *
                                static_cast<double>(frameCount - 1);
                }
                known.sampled[chain->rung] = std::max(estimate, 1.0);
                record.trials.push_back(SizeBudgetTrial{ladder[chain->rung], static_cast<uint64_t>(estimate), false});
            }
            record.seconds = std::chrono::duration<double>(Clock::now() - started).count();
            result.passes.push_back(record);
            screenSettings = chains.front()->encoder.frameAnalyzer()->settings();
        }

        // Whole-clip passes until the boundary is found.
        // Rungs a pass encodes at once: each costs a whole encode of work.
        const size_t width = request.threads >= 6 ? 3 : 2;
        for (;;) {
            auto high = static_cast<long long>(rungs);
            for (size_t r = 0; r < rungs; ++r) {
                if (known.state[r] == Knowledge::State::Fits) {
                    high = static_cast<long long>(r);
                    break;
                }
            }
            long long low = -1;
            for (long long r = 0; r < high; ++r) {
                if (known.state[static_cast<size_t>(r)] == Knowledge::State::TooBig) low = r;
            }
            if (low + 1 >= high) {
                if (high < static_cast<long long>(rungs)) {
                    result.fits = true;
                    const auto best = static_cast<size_t>(high);
                    result.rung = ladder[best];
                    result.bytes = known.bytes[best];
                    result.gif.swap(bestGif);
                    if (!measurePsnr(result.gif, frames, request, screenSettings, result.psnr, error)) return false;
                } else {
                    result.rung = ladder[rungs - 1];
                    result.bytes = known.bytes[rungs - 1];
                }
                return true;
            }
            const std::vector<double> predicted = predict(known);
            const std::vector<size_t> picked = window(predicted, request.maxBytes, low, high, width);
            std::vector<std::unique_ptr<Chain>> chains;
            for (size_t rung : picked) {
                chains.push_back(makeChain(rung, request));
                // The last rung always runs to the end: its size is the one
                // to report when nothing fits.
                chains.back()->stopAbove = rung + 1 < rungs ? request.maxBytes : 0;
                chains.back()->keepBytes = true;
            }
            SizeBudgetProgress progress;
            progress.pass = ++passNumber;
            progress.lossyLevels = levelsOf(chains);
            const Clock::time_point started = Clock::now();
            std::vector<uint64_t> order(frameCount);
            for (uint64_t f = 0; f < frameCount; ++f) order[f] = f;
            Pass pass(frames, request, order, chains, progress);
            if (!pass.run(error)) return false;
            SizeBudgetPass record;
            record.frames = frameCount;
            for (auto& chain : chains) {
                const size_t rung = chain->rung;
                const bool complete = !chain->stopped;
                known.bytes[rung] = chain->byteCount;
                if (complete) {
                    known.wholeClip[rung] = static_cast<double>(chain->byteCount);
                } else if (chain->heldPosition >= frameCount / kShortestExtrapolation && chain->heldPosition > 0) {
                    // The bytes so far are those of the frames before the held
                    // one; the rest go at the rate of the last quarter of
                    // those, as frames tend to cost what their neighbours do.
                    const uint64_t done = chain->heldPosition;
                    const uint64_t recent = std::max<uint64_t>(1, done / 4);
                    uint64_t recentBytes = 0;
                    for (uint64_t p = done - recent; p < done; ++p) recentBytes += chain->frameBytes[p];
                    known.wholeClip[rung] =
                        static_cast<double>(chain->byteCount) + static_cast<double>(frameCount - done) *
                                                                    static_cast<double>(recentBytes) /
                                                                    static_cast<double>(recent);
                }
                const bool fits = complete && chain->byteCount <= request.maxBytes;
                known.state[rung] = fits ? Knowledge::State::Fits : Knowledge::State::TooBig;
                if (fits && static_cast<long long>(rung) < high) {
                    high = static_cast<long long>(rung);
                    bestGif.swap(chain->bytes);
                }
                record.trials.push_back(SizeBudgetTrial{ladder[rung], chain->byteCount, complete});
            }
            record.seconds = std::chrono::duration<double>(Clock::now() - started).count();
            result.passes.push_back(record);
        }
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}
