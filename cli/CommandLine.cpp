/*
 * Turns an argument list into a filled CommandLine or an error message, without opening any input
 * or output. parseCommandLine takes the command from the first argument, hands the rest to
 * parseOptions and then checks the combinations that no single option can judge.
 * parseEncodeOptions runs the same parseOptions and checkTiming for a list of options alone,
 * behind a stricter filter. The parse functions defined here for single values write their result
 * only on success. Options are stored as they are met, so after a failure the CommandLine can be
 * half filled.
 */
#include "CommandLine.h"

#include "Demo.h"
#include "MaxSize.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

// The limits and the parts of --small are written out here as plain text, so a change to the
// constants below has to be repeated by hand. The text holds a percent sign (frame%03d.png) and
// therefore must not be used as a printf format.
const char kUsageText[] =
    "Usage:\n"
    "  flickerloom encode [options] -o OUT.gif VIDEO\n"
    "  flickerloom encode [options] -o OUT.gif FRAME.png...\n"
    "  flickerloom encode [options] --size WxH -o OUT.gif RAW|-\n"
    "  flickerloom demo [options] [-o demo.gif]\n"
    "  flickerloom --help | --version\n"
    "\n"
    "Turns a video, PNG files (one frame each, in the order given) or raw frames\n"
    "into an animated GIF. A VIDEO is any file FFmpeg's libraries read with a\n"
    "video stream (mp4, webm, mkv, mov, avi, GIF, APNG, WebP, or a pattern such\n"
    "as frame%03d.png); its frames keep their timing unless --fps or --delay is\n"
    "given. Raw frames are W x H x 4 bytes each, alpha then red, green, blue:\n"
    "what `ffmpeg -f rawvideo -pix_fmt argb -` writes. Without --alpha, the alpha\n"
    "of raw frames and PNGs is ignored. For example:\n"
    "  flickerloom encode --width 480 --fps 15 -o clip.gif clip.mp4\n"
    "  ffmpeg -v error -i clip.mp4 -vf fps=15,scale=480:-1 -f rawvideo \\\n"
    "    -pix_fmt argb - | flickerloom encode --size 480x270 --fps 15 -o clip.gif -\n"
    "`demo` renders and encodes a built-in animation.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE    where the GIF goes; - for standard output. A link is\n"
    "                       followed; a device or FIFO is written to directly\n"
    "  --size WxH           read raw frames of this size from a file or - (stdin)\n"
    "  --delay MS           milliseconds between frames (GIF keeps hundredths)\n"
    "  --fps F              frames per second, instead of --delay; a video's\n"
    "                       frames are picked by their timestamps\n"
    "  --repeat N|none      plays after the first: 0 = forever (default), N = N\n"
    "                       more (1 plays twice); none = play once\n"
    "  --quality Q          quantiser sampling factor, 1 = best, larger = faster\n"
    "                       (default 10)\n"
    "  --refine N           quality mode: N Lloyd (k-means) steps refine each\n"
    "                       frame's palette, 0 to 16; more is closer to the\n"
    "                       source and slower (default 0: the exact mode;\n"
    "                       exact: the same bytes every time, not lossless)\n"
    "  --dither none|ordered|diffusion\n"
    "                       dithering (default none): ordered follows a pattern\n"
    "                       fixed to the screen, so still pixels stay still;\n"
    "                       diffusion (Floyd-Steinberg) is smoother\n"
    "  --dither-strength S  dithering strength from 0 to 1 (default 1)\n"
    "  --transparent RRGGBB colour shown as transparent, e.g. 00ff00; a frame\n"
    "                       without it loses its nearest palette colour instead\n"
    "                       (a warning names the first such frame)\n"
    "  --dispose D          disposal method: 0 unspecified, 1 keep, 2 restore to\n"
    "                       background, 3 restore to previous (default: 2 with\n"
    "                       --transparent, else 0)\n"
    "  --optimize           small files, near the exact mode's quality: after the\n"
    "                       first frame only what changes on screen is written,\n"
    "                       palettes are kept while they serve, still frames\n"
    "                       join the delay before them, --transparent is exact\n"
    "                       and the disposal is chosen per frame (--dispose is\n"
    "                       refused)\n"
    "  --lossy N            lossy image data, 0 to 200 (default 0: exact); larger\n"
    "                       is smaller and noisier; turns on --optimize\n"
    "  --small              the preset for small files: --optimize --refine 4\n"
    "                       --lossy 25; options after it override its parts\n"
    "  --alpha              pixels with alpha below half are transparent (PNG\n"
    "                       alpha, the first byte of raw frames); turns on\n"
    "                       --optimize. Without it alpha is ignored\n"
    "  --max-size SIZE      the best GIF no larger than SIZE bytes (suffixes k, M:\n"
    "                       powers of 1000; Ki, Mi: of 1024): the optimising mode\n"
    "                       with --refine and --lossy chosen by measuring (any\n"
    "                       given are replaced); exit 1, writing nothing, when\n"
    "                       even --lossy 200 is too big\n"
    "  --threads N          frames quantised at once (default: one per core);\n"
    "                       the GIF is the same for every N\n"
    "  -q, --quiet          no progress line and no summary\n"
    "  -h, --help           show this help\n"
    "  --version            show the version\n"
    "\n"
    "Video input only (PNG and raw frames keep their own size and length):\n"
    "  --width W            scale to W pixels wide (area filter when shrinking)\n"
    "  --height H           scale to H pixels high; given one of the two, the\n"
    "                       other keeps the picture's shape\n"
    "  --start T            begin T into the video: seconds or [hh:]mm:ss[.frac]\n"
    "  --duration T         take T of it\n"
    "  --stream N           read stream N (as ffprobe counts) instead of the\n"
    "                       best video stream\n"
    "\n"
    "Exit status: 0 done, 1 bad input or failed output, 2 bad usage. Interrupted\n"
    "(SIGINT, SIGTERM, SIGHUP), it says so and leaves no partial file; a signal\n"
    "ignored at the start (nohup) stays ignored.\n";

namespace {

// The longest delay a GIF can hold: 65535 hundredths of a second.
constexpr long long kMaxDelayMs = 655350;
constexpr long long kMaxRepeat = 65535;
// The largest int32_t, so the cast that stores the quality cannot overflow.
constexpr long long kMaxQuality = 2147483647;
constexpr long long kMaxRefine = 16;
constexpr long long kMaxDispose = 3;
constexpr long long kMaxLossy = 200;
// What --small turns on.
constexpr int32_t kSmallRefine = 4;
// Within the range --lossy accepts. The preset is assigned directly and does not pass through the
// range checks.
constexpr int32_t kSmallLossy = 25;
// Each thread keeps about a frame in memory; beyond this it only costs.
constexpr long long kMaxThreads = 256;
constexpr long long kMaxStream = 65535;

// Accepts decimal digits only, within low to high inclusive, and leaves value alone on failure.
// Requiring a digit first turns away the leading spaces and signs that strtoll would accept, so
// "-5" and "+5" both fail.
bool parseWholeNumber(const std::string& text, long long low, long long high, long long& value) {
    if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise make a
    // good number fail.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // A leftover character means the text was not all number: "15fps" stops at the f and is
    // refused.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

bool parseSize(const std::string& text, FrameSize& size) {
    // Splits at the first x, so "480x270" gives 480 and 270. In "480x270x3" the second part is
    // "270x3", which parseWholeNumber refuses, as it does the empty part of "x270".
    const size_t cross = text.find('x');
    if (cross == std::string::npos) return false;
    // Anything above the GIF limit is refused later as bad input, with the
    // size named; here it only has to be a number.
    constexpr long long kLargestRead = 1LL << 31;
    long long width = 0;
    long long height = 0;
    if (!parseWholeNumber(text.substr(0, cross), 0, kLargestRead, width) ||
        !parseWholeNumber(text.substr(cross + 1), 0, kLargestRead, height)) {
        return false;
    }
    // Both numbers are at most 2^31, which fits in uint32_t. Zero also passes here.
    size = FrameSize{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    return true;
}

// On failure, problem gets the end of a sentence that parseOptions puts after the option's name
// and value.
bool parseFramesPerSecond(const std::string& text, float& fps, std::string& problem) {
    errno = 0;
    char* end = nullptr;
    const float parsed = text.empty() ? 0.0f : std::strtof(text.c_str(), &end);
    // The test for empty text has to come first, because end is still null then and must not be
    // dereferenced. strtof also reads "inf" and "nan", which the finiteness test refuses.
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(parsed) || !(parsed > 0.0f)) {
        problem = "is not a positive number";
        return false;
    }
    // The encoder stores round(100 / fps) hundredths in a 16-bit field.
    if (100.0f / parsed > 65535.0f) {
        // The limit falls near 0.0015 frames per second: 0.001 would need 100 / 0.001 = 100000
        // hundredths and is refused, while 0.002 needs 50000 and passes.
        problem = "gives a delay beyond the GIF limit of 655.35 s";
        return false;
    }
    fps = parsed;
    return true;
}

// Names must match exactly, in lower case. An unknown one leaves mode as it was, which lets
// parseOptions pass the setting itself.
bool parseDitherMode(const std::string& text, DitherMode& mode) {
    if (text == "none") {
        mode = DitherMode::none;
    } else if (text == "ordered") {
        mode = DitherMode::ordered;
    } else if (text == "diffusion") {
        mode = DitherMode::diffusion;
    } else {
        return false;
    }
    return true;
}

// 0..1 to the encoder's 0..kDitherStrengthUnit.
bool parseDitherStrength(const std::string& text, int32_t& strength) {
    errno = 0;
    char* end = nullptr;
    const double parsed = text.empty() ? -1.0 : std::strtod(text.c_str(), &end);
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // As with the frame rate, the empty test guards the null end.
    if (text.empty() || errno != 0 || *end != '\0' || !(parsed >= 0.0 && parsed <= 1.0)) return false;
    // Rounds to the nearest unit instead of cutting off, so a decimal fraction stored slightly low
    // does not lose a step.
    strength = static_cast<int32_t>(std::lround(parsed * kDitherStrengthUnit));
    return true;
}

// Takes its own copy of the text because a leading # is cut off it. "#00ff00" and "00FF00" both
// give 0x00ff00, with red in the highest of the three bytes.
bool parseColour(std::string text, uint32_t& colour) {
    if (!text.empty() && text[0] == '#') text.erase(0, 1);
    if (text.size() != 6) return false;
    for (char c : text) {
        // Checking each character first keeps out the signs, spaces and 0x prefix that strtoul
        // would accept. Six hex digits then fill at most 24 bits, so the conversion cannot
        // overflow.
        if (!std::strchr("0123456789abcdefABCDEF", c)) return false;
    }
    colour = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

// Seconds, or [hh:]mm:ss[.frac].
bool parseTime(const std::string& text, double& seconds) {
    // Each part to the right multiplies the total so far by 60. For "1:02:03.5" the total goes 1,
    // then 1 * 60 + 2 = 62, then 62 * 60 + 3.5 = 3723.5 seconds.
    double total = 0;
    size_t from = 0;
    for (int part = 0;; ++part) {
        const size_t colon = text.find(':', from);
        const std::string piece = text.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        const bool last = colon == std::string::npos;
        // At most three parts, each starting with a digit. This refuses signs, "inf", a bare ".5"
        // and the empty part left by "1:" or "1::2".
        if (part > 2 || piece.empty() || !(piece[0] >= '0' && piece[0] <= '9')) return false;
        errno = 0;
        char* end = nullptr;
        const double value = std::strtod(piece.c_str(), &end);
        if (errno != 0 || *end != '\0' || !std::isfinite(value)) return false;
        // Hours and minutes are whole; minutes and seconds after a colon stay under 60.
        if (!last && piece.find_first_not_of("0123456789") != std::string::npos) return false;
        // The first part has no such limit, so "90" is 90 seconds and "90:00" is 5400, but "1:90"
        // is refused.
        if (part > 0 && value >= 60) return false;
        total = total * 60 + value;
        if (last) break;
        from = colon + 1;
    }
    seconds = total;
    return true;
}

// A forward-only cursor over argv, shared by the command lookup and parseOptions so that the
// second goes on where the first stopped. It borrows argv, which must outlive it, but hands out
// copies as strings.
class ArgumentReader {
public:
    ArgumentReader(int argc, const char* const* argv) : argc(argc), argv(argv) {}

    bool done() const { return index >= argc; }
    // Does no bounds check: call it only after done() has returned false.
    std::string take() { return argv[index++]; }

    // The value of option `name`: "--name=value" or the next argument.
    bool value(const std::string& name, const std::string& argument, std::string& value, std::string& error) {
        // For "--lossy=25" the name is 7 characters long and argument[7] is the equals sign,
        // leaving "25". "--lossy=" yields an empty value and still returns true, so it is up to
        // the option's own parser to refuse it.
        if (argument.size() > name.size() && argument[name.size()] == '=') {
            value = argument.substr(name.size() + 1);
            return true;
        }
        if (done()) {
            error = name + " needs a value";
            return false;
        }
        // The next argument is taken whatever it looks like, which is what lets "-o -" name
        // standard output. It also means that in "--fps --quiet" the second word becomes the
        // value.
        value = take();
        return true;
    }

private:
    int argc;
    const char* const* argv;
    // Starts past the program name in argv[0].
    int index = 1;
};

// The option name of `argument`, without any "=value".
std::string optionName(const std::string& argument) {
    // Short options come back whole, so "-o=x.gif" does not match "-o" and ends as an unknown
    // option.
    if (argument.rfind("--", 0) != 0) return argument;
    return argument.substr(0, argument.find('='));
}

// Handles the arguments left in the reader in order and stops at the first bad one. A repeated
// setting keeps its last value, while inputs add up. Only single values are judged here; conflicts
// between options are left to the callers.
bool parseOptions(ArgumentReader& reader, CommandLine& line, std::string& error) {
    bool optionsEnded = false;
    while (!reader.done()) {
        const std::string argument = reader.take();
        // A lone "-" is an input, standing for standard input. After "--" everything is, which is
        // how a file whose name starts with a dash can be given.
        if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            line.inputs.push_back(argument);
            continue;
        }
        const std::string name = optionName(argument);
        // An option that reads value in the chain below must also be listed here, or it would see
        // an empty value and its argument would be taken for an input.
        const bool takesValue = name == "-o" || name == "--output" || name == "--size" || name == "--delay" ||
                                name == "--fps" || name == "--repeat" || name == "--quality" || name == "--refine" ||
                                name == "--transparent" || name == "--dispose" || name == "--threads" ||
                                name == "--width" || name == "--height" || name == "--start" || name == "--duration" ||
                                name == "--stream" || name == "--lossy" || name == "--max-size";
        const bool takesDitherValue = name == "--dither" || name == "--dither-strength";
        std::string value;
        if ((takesValue || takesDitherValue) && !reader.value(name, argument, value, error)) return false;
        // The shared start of the error messages, such as "--fps: 'x' ", which each branch
        // completes.
        const std::string invalid = name + ": '" + value + "' ";
        long long number = 0;

        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            // Returns at once, so nothing after a help option is looked at. A bad option before it
            // has already been reported.
            line.command = Command::Help;
            return true;
        } else if (argument == "-q" || argument == "--quiet") {
            line.quiet = true;
        } else if (name == "-o" || name == "--output") {
            line.output = value;
        } else if (name == "--size") {
            FrameSize size;
            if (!parseSize(value, size)) {
                error = invalid + "is not a size like 480x270";
                return false;
            }
            line.rawSize = size;
        } else if (name == "--delay") {
            if (!parseWholeNumber(value, 0, kMaxDelayMs, number)) {
                error = invalid + "is not a delay from 0 to " + std::to_string(kMaxDelayMs) + " ms";
                return false;
            }
            line.settings.delayMs = static_cast<int32_t>(number);
        } else if (name == "--fps") {
            float fps = 0;
            std::string problem;
            if (!parseFramesPerSecond(value, fps, problem)) {
                error = invalid + problem;
                return false;
            }
            line.settings.framesPerSecond = fps;
        } else if (name == "--repeat") {
            if (value == "none") {
                // An empty repeat means play once, which differs from 0, the value for playing
                // forever.
                line.settings.repeat.reset();
            } else if (parseWholeNumber(value, 0, kMaxRepeat, number)) {
                line.settings.repeat = static_cast<int32_t>(number);
            } else {
                error = invalid + "is not a loop count from 0 to " + std::to_string(kMaxRepeat) + " or 'none'";
                return false;
            }
        } else if (name == "--quality") {
            if (!parseWholeNumber(value, 1, kMaxQuality, number)) {
                error = invalid + "is not a quality of 1 or more";
                return false;
            }
            line.settings.quality = static_cast<int32_t>(number);
        } else if (name == "--refine") {
            if (!parseWholeNumber(value, 0, kMaxRefine, number)) {
                error = invalid + "is not a number of refinement steps from 0 to " + std::to_string(kMaxRefine);
                return false;
            }
            line.settings.refine = static_cast<int32_t>(number);
        } else if (name == "--dither") {
            if (!parseDitherMode(value, line.settings.dither.mode)) {
                error = invalid + "is not a dithering: none, ordered or diffusion";
                return false;
            }
        } else if (name == "--dither-strength") {
            if (!parseDitherStrength(value, line.settings.dither.strength)) {
                error = invalid + "is not a dithering strength from 0 to 1";
                return false;
            }
        } else if (name == "--transparent") {
            uint32_t colour = 0;
            if (!parseColour(value, colour)) {
                error = invalid + "is not a colour like ff00ff";
                return false;
            }
            line.settings.transparent = colour;
        } else if (name == "--dispose") {
            if (!parseWholeNumber(value, 0, kMaxDispose, number)) {
                error = invalid + "is not a disposal method from 0 to " + std::to_string(kMaxDispose);
                return false;
            }
            line.settings.dispose = static_cast<int32_t>(number);
        } else if (argument == "--optimize") {
            // Flags compare the whole argument and not name, so "--optimize=1" is refused as
            // unknown instead of having its value dropped.
            line.settings.optimize = true;
        } else if (argument == "--alpha") {
            line.settings.alpha = true;
        } else if (argument == "--small") {
            // Plain assignments, so order decides: "--small --refine 2" refines 2 steps, while
            // "--refine 2 --small" refines 4.
            line.settings.optimize = true;
            line.settings.refine = kSmallRefine;
            line.settings.lossy = kSmallLossy;
        } else if (name == "--lossy") {
            if (!parseWholeNumber(value, 0, kMaxLossy, number)) {
                error = invalid + "is not a lossy level from 0 to " + std::to_string(kMaxLossy);
                return false;
            }
            line.settings.lossy = static_cast<int32_t>(number);
        } else if (name == "--max-size") {
            uint64_t bytes = 0;
            if (!parseByteSize(value, bytes)) {
                error = invalid + "is not a size in bytes of 1 or more, like 8000000, 8M or 7.5Mi";
                return false;
            }
            line.maxBytes = bytes;
        } else if (name == "--threads") {
            if (!parseWholeNumber(value, 1, kMaxThreads, number)) {
                error = invalid + "is not a thread count from 1 to " + std::to_string(kMaxThreads);
                return false;
            }
            line.threads = static_cast<unsigned>(number);
        } else if (name == "--width" || name == "--height") {
            if (!parseWholeNumber(value, 1, kMaxFrameSide, number)) {
                error = invalid + "is not a size in pixels from 1 to " + std::to_string(kMaxFrameSide);
                return false;
            }
            (name == "--width" ? line.video.width : line.video.height) = static_cast<uint32_t>(number);
            // Recorded apart from the values so that checkEncode, checkDemo and parseEncodeOptions
            // can refuse video options where no video is read.
            line.videoOptionsGiven = true;
        } else if (name == "--start" || name == "--duration") {
            double seconds = 0;
            // A start of 0 is fine, but a duration must be above 0.
            if (!parseTime(value, seconds) || (name == "--duration" && !(seconds > 0))) {
                error = invalid + "is not a time like 12.5 or 1:02:03.5" +
                        (name == "--duration" ? " above 0" : "");
                return false;
            }
            if (name == "--start") {
                line.video.start = seconds;
            } else {
                line.video.duration = seconds;
            }
            line.videoOptionsGiven = true;
        } else if (name == "--stream") {
            if (!parseWholeNumber(value, 0, kMaxStream, number)) {
                error = invalid + "is not a stream number from 0";
                return false;
            }
            line.video.stream = static_cast<int>(number);
            line.videoOptionsGiven = true;
        } else {
            error = "unknown option " + argument;
            return false;
        }
    }
    return true;
}

// Has to run before checkDemo, which fills in a delay of its own when neither option was given.
bool checkTiming(const CommandLine& line, std::string& error) {
    if (line.settings.delayMs && line.settings.framesPerSecond) {
        error = "give --delay or --fps, not both";
        return false;
    }
    return true;
}

// Reports the first problem the chain finds. The result is read from error itself, so error must
// be empty on entry.
bool checkEncode(const CommandLine& line, std::string& error) {
    if (line.output.empty()) {
        error = "encode needs an output: -o OUT.gif";
    } else if (line.inputs.empty()) {
        error = line.rawSize ? "encode needs a raw input: a file or - for standard input"
                             : "encode needs at least one PNG file";
    } else if (line.rawSize && line.videoOptionsGiven) {
        error = "--width, --height, --start, --duration and --stream are for video input, not raw frames";
    } else if (line.rawSize && line.inputs.size() > 1) {
        error = "raw frames come from one file or - (standard input), not " + std::to_string(line.inputs.size());
    } else if (!line.rawSize) {
        // Without --size, "-" cannot be an input. The loop looks at every input, since "-" may
        // stand anywhere among the files.
        for (const std::string& input : line.inputs) {
            if (input == "-") error = "PNG frames cannot come from standard input; use --size WxH for raw frames";
        }
    }
    return error.empty();
}

// Takes a non-const line because it also fills in the demo's defaults. As in checkEncode, error
// must be empty on entry.
bool checkDemo(CommandLine& line, std::string& error) {
    if (!line.inputs.empty()) {
        error = "demo takes no input, but got " + line.inputs.front();
    } else if (line.videoOptionsGiven) {
        error = "demo takes no --width, --height, --start, --duration or --stream";
    } else if (line.rawSize) {
        error = "demo takes no --size; it renders " + std::to_string(kDemoWidth) + "x" + std::to_string(kDemoHeight);
    }
    if (line.output.empty()) line.output = "demo.gif";
    // The default delay is left out when --fps was given; otherwise the line would hold both
    // timings, which checkTiming forbids.
    if (!line.settings.delayMs && !line.settings.framesPerSecond) line.settings.delayMs = kDemoDelayMs;
    return error.empty();
}

}  // namespace

// The command must come first, before any option. Pass an empty error, because the final checks
// take any text in it as a failure.
bool parseCommandLine(int argc, const char* const* argv, CommandLine& line, std::string& error) {
    ArgumentReader reader(argc, argv);
    if (reader.done()) {
        error = "no command given";
        return false;
    }
    const std::string command = reader.take();
    if (command == "-h" || command == "--help" || command == "help") {
        line.command = Command::Help;
        return true;
    }
    if (command == "--version") {
        line.command = Command::Version;
        return true;
    }
    if (command == "encode") {
        line.command = Command::Encode;
    } else if (command == "demo") {
        line.command = Command::Demo;
    } else {
        error = "unknown command " + command;
        return false;
    }
    if (!parseOptions(reader, line, error)) return false;
    // Help may appear among the options, so it returns before the checks: "encode --help" works
    // without an output or input.
    if (line.command == Command::Help) return true;
    if (!checkTiming(line, error)) return false;
    const EncodeSettings& settings = line.settings;
    // --small needs no test of its own because it sets optimize. A lossy level of 0 is the exact
    // mode and does not conflict with --dispose.
    if (settings.dispose && (settings.optimize || settings.lossy > 0 || settings.alpha)) {
        error = "--dispose does not go with --optimize, --lossy, --small or --alpha: they choose each frame's";
        return false;
    }
    return line.command == Command::Encode ? checkEncode(line, error) : checkDemo(line, error);
}

// Each element must be a complete option, with its value after an equals sign: "--fps=15" passes,
// but "--fps" followed by "15" fails because "15" does not start with a dash.
bool parseEncodeOptions(const std::vector<std::string>& arguments, CommandLine& line, std::string& error) {
    for (const std::string& argument : arguments) {
        const std::string name = optionName(argument);
        // Filtering before parsing matters for the help options, since parseOptions would return
        // true at them and skip whatever follows.
        if (name.size() < 2 || name[0] != '-' || name == "--" || name == "-h" || name == "--help" || name == "-o" ||
            name == "--output" || name == "--size") {
            error = "unknown option " + argument;
            return false;
        }
    }
    // The first entry only fills the program name's place, which ArgumentReader skips. The other
    // pointers refer to the strings in arguments, which stay alive and unchanged during the call.
    std::vector<const char*> argv{"flickerloom"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    ArgumentReader reader(static_cast<int>(argv.size()), argv.data());
    line.command = Command::Encode;
    if (!parseOptions(reader, line, error) || !checkTiming(line, error)) return false;
    // Both need the whole input at hand: a budget is met by encoding it more
    // than once, and the video options act on a file that is read here.
    if (line.maxBytes) {
        error = "--max-size is not available here: it encodes the frames more than once";
        return false;
    }
    if (line.videoOptionsGiven) {
        error = "--width, --height, --start, --duration and --stream are for video files";
        return false;
    }
    return true;
}
