/* Compiled against mozjpeg's own headers, never the system's: see
 * mozjpeg_glue.h. */
#include "mozjpeg_glue.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>

/* libjpeg reports a fatal error by calling error_exit, which must not
 * return: it jumps back to velmarind_mozjpeg_encode with the text kept. */
typedef struct ErrorManager {
  struct jpeg_error_mgr library;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int code;
} ErrorManager;

static void jump_out(j_common_ptr cinfo) {
  ErrorManager* manager = (ErrorManager*)cinfo->err;
  (*cinfo->err->format_message)(cinfo, manager->message);
  manager->code = cinfo->err->msg_code;
  longjmp(manager->jump, 1);
}

static void keep_quiet(j_common_ptr cinfo, int level) {
  (void)cinfo;
  (void)level;
}

/* The rows handed to jpeg_write_scanlines at once. */
#define ROWS_PER_CALL 16

static void write_rgb_rows(j_compress_ptr cinfo, const VelmarindMozjpegInput* input) {
  JSAMPROW rows[ROWS_PER_CALL];
  while (cinfo->next_scanline < cinfo->image_height) {
    JDIMENSION count = cinfo->image_height - cinfo->next_scanline;
    if (count > ROWS_PER_CALL) count = ROWS_PER_CALL;
    for (JDIMENSION i = 0; i < count; ++i) {
      rows[i] = (JSAMPROW)(input->rgb + (size_t)(cinfo->next_scanline + i) * input->rgb_stride);
    }
    jpeg_write_scanlines(cinfo, rows, count);
    if (input->rows_taken) input->rows_taken(input->context, cinfo->next_scanline);
  }
}

/* One row of MCUs at a time. The library reads whole blocks, so every row
 * is widened to the MCUs' width and the last rows are repeated below the
 * picture, by repeating the edge samples, as it does itself for the rows it
 * converts. */
static void write_planes(j_compress_ptr cinfo, const VelmarindMozjpegInput* input) {
  JSAMPARRAY buffers[3];
  JDIMENSION padded[3];
  int rows[3];
  for (int c = 0; c < 3; ++c) {
    const jpeg_component_info* component = &cinfo->comp_info[c];
    padded[c] = cinfo->MCUs_per_row * (JDIMENSION)component->h_samp_factor * DCTSIZE;
    rows[c] = component->v_samp_factor * DCTSIZE;
    buffers[c] = (*cinfo->mem->alloc_sarray)((j_common_ptr)cinfo, JPOOL_IMAGE, padded[c], (JDIMENSION)rows[c]);
  }
  const int max_v = cinfo->max_v_samp_factor;
  const JDIMENSION lines = (JDIMENSION)(max_v * DCTSIZE);
  while (cinfo->next_scanline < cinfo->image_height) {
    for (int c = 0; c < 3; ++c) {
      const uint32_t width = input->plane_widths[c];
      const uint32_t height = input->plane_heights[c];
      const uint32_t first =
          cinfo->next_scanline / (JDIMENSION)(max_v / cinfo->comp_info[c].v_samp_factor);
      for (int r = 0; r < rows[c]; ++r) {
        uint32_t y = first + (uint32_t)r;
        if (y > height - 1) y = height - 1;
        const uint8_t* source = input->planes[c] + (size_t)y * input->plane_strides[c];
        JSAMPROW row = buffers[c][r];
        memcpy(row, source, width);
        memset(row + width, source[width - 1], padded[c] - width);
      }
    }
    jpeg_write_raw_data(cinfo, buffers, lines);
  }
}

/* Everything between setjmp and a possible longjmp is plain C, so jumping
 * out skips nothing that needs undoing beyond the compressor itself. The
 * output buffer belongs to the memory destination, and is left to the
 * caller also on failure. */
void velmarind_mozjpeg_encode(const VelmarindMozjpegInput* input, VelmarindMozjpegOutput* output) {
  struct jpeg_compress_struct cinfo;
  ErrorManager errors;
  output->bytes = NULL;
  output->size = 0;
  output->status = VELMARIND_MOZJPEG_OK;
  output->message[0] = '\0';
  memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&errors.library);
  errors.library.error_exit = jump_out;
  errors.library.emit_message = keep_quiet;
  errors.message[0] = '\0';
  errors.code = 0;
  if (setjmp(errors.jump) != 0) {
    snprintf(output->message, sizeof output->message, "%s", errors.message);
    output->status = errors.code == JERR_OUT_OF_MEMORY || errors.code == JERR_NO_BACKING_STORE
                         ? VELMARIND_MOZJPEG_OUT_OF_MEMORY
                         : VELMARIND_MOZJPEG_FAILED;
    jpeg_destroy_compress(&cinfo);
    return;
  }

  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &output->bytes, &output->size);
  const boolean raw = input->rgb == NULL;
  cinfo.image_width = input->width;
  cinfo.image_height = input->height;
  cinfo.input_components = 3;
  cinfo.in_color_space = raw ? JCS_YCbCr : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, input->quality, FALSE);
  if (input->full_chroma) {
    for (int i = 0; i < cinfo.num_components; ++i) {
      cinfo.comp_info[i].h_samp_factor = 1;
      cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  jpeg_simple_progression(&cinfo);
  cinfo.raw_data_in = raw;
  jpeg_start_compress(&cinfo, TRUE);
  if (raw) {
    write_planes(&cinfo, input);
  } else {
    write_rgb_rows(&cinfo, input);
  }
  /* Every row now lives in the compressor's coefficient buffers, from which
   * the progressive scans are written: the picture is no longer read. */
  if (input->done_reading) input->done_reading(input->context);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
}

void velmarind_mozjpeg_free(unsigned char* bytes) { free(bytes); }

uint32_t velmarind_mozjpeg_max_side(void) { return (uint32_t)JPEG_MAX_DIMENSION; }
