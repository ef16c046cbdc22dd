# Every mode's GIFs decoded by giflib, Pillow, ImageMagick and ffmpeg, frame
# for frame the same (script/ci-decoders adds Chromium).
add_executable(gif_frames decoders/GifFrames.cpp)
target_link_libraries(gif_frames PRIVATE flickerloom_testsupport)
flickerloom_target_options(gif_frames)

set(decoder_agreement_options --random 20)
if(NOT FLICKERLOOM_VIDEO)
  list(APPEND decoder_agreement_options --no-video)
endif()
add_test(NAME decoder_agreement
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_decoders.py
    --flickerloom $<TARGET_FILE:flickerloom_cli>
    --gif-frames $<TARGET_FILE:gif_frames>
    --work ${CMAKE_CURRENT_BINARY_DIR}/decoders ${decoder_agreement_options})
set_tests_properties(decoder_agreement PROPERTIES TIMEOUT 300)
