#pragma once

#include <cstdint>

#include "encoder/BitmapData.h"

// The frame being encoded: the caller's width and height and the pixel view.
// Owns its BitmapData (never the pixels behind it).
class Bitmap {
public:
    Bitmap(BitmapData* data, uint32_t width, uint32_t height) : width(width), height(height), data(data) {}
    ~Bitmap() { delete data; }
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    uint32_t width;
    uint32_t height;
    BitmapData* data;
};
