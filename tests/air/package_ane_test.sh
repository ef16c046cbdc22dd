#!/bin/sh
# Runs script/package-ane without an AIR SDK, with an empty one, and with a
# stand-in SDK whose compc and adt check what they are handed and record it.
#
# Usage: package_ane_test.sh CHECKOUT WORK_DIR CMAKE
set -u

checkout=$1
work=$2
cmake=$3
script="$checkout/script/package-ane"
descriptor="$checkout/extension/air/extension.xml"
native_library=flickerloom_extension.framework

rm -rf "$work"
mkdir -p "$work"
failures=0

fail() {
  echo "FAIL [$case_name] $1" >&2
  failures=$((failures + 1))
}

# Runs the script with the given environment assignments; leaves the exit
# status in $status and standard error in $work/stderr.
run() {
  (cd "$work" && env -u AIR_SDK_HOME -u FLICKERLOOM_FRAMEWORK -u FLICKERLOOM_BUILD_DIR "$@" \
    "$script" "$output" >"$work/stdout" 2>"$work/stderr")
  status=$?
}

expect_status() {
  if [ "$status" -ne "$1" ]; then
    fail "have exit status $status, want $1; stderr: $(cat "$work/stderr")"
  fi
}

expect_message() {
  if ! grep -qF -- "$1" "$work/stderr"; then
    fail "have stderr \"$(cat "$work/stderr")\", want it to mention \"$1\""
  fi
}

output="out/Flickerloom.ane"

case_name="no SDK, no framework"
run FLICKERLOOM_FRAMEWORK="$work/nowhere/$native_library"
expect_status 1
for wanted in AIR_SDK_HOME compc adt "$work/nowhere/$native_library" "--target flickerloom_extension" FLICKERLOOM_FRAMEWORK; do
  expect_message "$wanted"
done

case_name="SDK without its tools"
mkdir -p "$work/empty-sdk"
run AIR_SDK_HOME="$work/empty-sdk" FLICKERLOOM_FRAMEWORK="$work/nowhere/$native_library"
expect_status 1
expect_message "$work/empty-sdk/bin/compc"
expect_message "$work/empty-sdk/bin/adt"

case_name="framework of another name"
mkdir -p "$work/other/Other.framework"
run AIR_SDK_HOME="$work/empty-sdk" FLICKERLOOM_FRAMEWORK="$work/other/Other.framework"
expect_status 1
expect_message "must be named $native_library"

case_name="stand-in SDK"
sdk="$work/sdk"
mkdir -p "$sdk/bin" "$work/framework/$native_library/Versions/A"
echo native >"$work/framework/$native_library/Versions/A/flickerloom_extension"

# compc: the class must exist under the source path; the SWC is a zip
# holding library.swf, as the real compiler writes it.
cat >"$sdk/bin/compc" <<'EOF'
#!/bin/sh
set -eu
printf '%s\n' "$@" >"$STUB_LOG/compc.args"
while [ "$#" -gt 0 ]; do
  case "$1" in
    -source-path) source_path=$2; shift 2 ;;
    -include-classes) class=$2; shift 2 ;;
    -output) swc=$2; shift 2 ;;
    *) shift ;;
  esac
done
class_file="$source_path/$(printf '%s' "$class" | tr . /).as"
[ -f "$class_file" ] || { echo "compc stand-in: no $class_file" >&2; exit 1; }
swf_dir=$(mktemp -d)
cp "$class_file" "$swf_dir/library.swf"
(cd "$swf_dir" && "$STUB_CMAKE" -E tar cf "$swc" --format=zip library.swf)
rm -rf "$swf_dir"
EOF

# adt: every -C DIR FILE must name an existing file; directories are left
# out of the record, which they would make differ from run to run.
cat >"$sdk/bin/adt" <<'EOF'
#!/bin/sh
set -eu
log="$STUB_LOG/adt.args"
: >"$log"
output=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    -C)
      [ -e "$2/$3" ] || { echo "adt stand-in: no $3 in $2" >&2; exit 1; }
      echo "-C $3" >>"$log"; shift 3 ;;
    -swc)
      unzip -l "$2" library.swf >/dev/null || { echo "adt stand-in: $2 is no SWC" >&2; exit 1; }
      echo "-swc" >>"$log"; shift 2 ;;
    -target) echo "-target $2" >>"$log"; shift 2 ;;
    -platform) echo "-platform $2" >>"$log"; shift 2 ;;
    *.ane) output=$1; echo "OUTPUT" >>"$log"; shift ;;
    *.xml) cp "$1" "$STUB_LOG/descriptor.xml"; echo "DESCRIPTOR" >>"$log"; shift ;;
    *) echo "$1" >>"$log"; shift ;;
  esac
done
echo ane >"$output"
EOF
chmod +x "$sdk/bin/compc" "$sdk/bin/adt"

run AIR_SDK_HOME="$sdk" FLICKERLOOM_FRAMEWORK="$work/framework/$native_library" STUB_LOG="$work" STUB_CMAKE="$cmake"
expect_status 0
if [ ! -f "$work/$output" ]; then
  fail "have no $work/$output, want the package where the relative path points from the caller's directory"
fi
printf '%s\n' +configname=air -source-path extension/air/src -include-classes org.flickerloom.Flickerloom \
  -output >"$work/compc.want"
if ! head -n 6 "$work/compc.args" 2>/dev/null | diff -u "$work/compc.want" - >"$work/compc.diff"; then
  fail "compc arguments differ (want, have): $(cat "$work/compc.diff")"
fi
cat >"$work/adt.want" <<EOF
-package
-target ane
OUTPUT
DESCRIPTOR
-swc
-platform MacOS-x86
-C library.swf
-C $native_library
-platform MacOS-x86-64
-C library.swf
-C $native_library
EOF
if ! diff -u "$work/adt.want" "$work/adt.args" >"$work/adt.diff" 2>&1; then
  fail "adt arguments differ (want, have): $(cat "$work/adt.diff")"
fi
if ! cmp -s "$descriptor" "$work/descriptor.xml"; then
  fail "have adt handed another descriptor, want $descriptor"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package-ane: all cases pass"
