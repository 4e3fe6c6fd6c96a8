/* The one door into the mozjpeg compressor that the program links
 * privately: plain C values in, a JPEG file in memory out. Only the
 * functions declared here stay global in the joined object; every jpeg_*
 * symbol of mozjpeg becomes local to it, so the system's libjpeg keeps
 * serving every decoder in the process. */
#ifndef VELMARIND_MOZJPEG_GLUE_H
#define VELMARIND_MOZJPEG_GLUE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum VelmarindMozjpegStatus {
  VELMARIND_MOZJPEG_OK = 0,
  VELMARIND_MOZJPEG_OUT_OF_MEMORY = 1,
  VELMARIND_MOZJPEG_FAILED = 2,
};

#define VELMARIND_MOZJPEG_MESSAGE_SIZE 200

typedef struct VelmarindMozjpegInput {
  uint32_t width;
  uint32_t height;
  int quality;
  int full_chroma; /* every component sampled 1x1 */
  /* RGB rows when rgb is set, else 8-bit 4:2:0 Y, Cb and Cr planes handed
   * over as raw data. */
  const uint8_t* rgb;
  size_t rgb_stride;
  const uint8_t* planes[3];
  size_t plane_strides[3];
  uint32_t plane_widths[3];
  uint32_t plane_heights[3];
  /* Told how many RGB rows the compressor has taken so far; may be null. */
  void (*rows_taken)(void* context, uint32_t rows);
  /* Told once every row is inside the compressor; may be null. */
  void (*done_reading)(void* context);
  void* context;
} VelmarindMozjpegInput;

typedef struct VelmarindMozjpegOutput {
  unsigned char* bytes; /* release with velmarind_mozjpeg_free, also after a failure */
  unsigned long size;
  int status;
  char message[VELMARIND_MOZJPEG_MESSAGE_SIZE];
} VelmarindMozjpegOutput;

/* The library's defaults, then the quality (baseline not forced), the
 * sampling and progressive scans; nothing else is changed. */
void velmarind_mozjpeg_encode(const VelmarindMozjpegInput* input, VelmarindMozjpegOutput* output);
void velmarind_mozjpeg_free(unsigned char* bytes);
/* The largest side the compressor was built to take. */
uint32_t velmarind_mozjpeg_max_side(void);

#ifdef __cplusplus
}
#endif

#endif
