/* The file library: text and binary example files, text and binary model
   files. Every function either completes or prints a message and ends the
   process with exit status 1. Usable from C and C++. */
#ifndef TALLOW_FILEIO_H
#define TALLOW_FILEIO_H

#include <stdint.h>
#include <stdio.h>

#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Example files. The entry points tell the two forms apart by the first line
   (reading) or by mode (writing: 1 binary, anything else text). */
int32_t ORVL_read_documents(const char *file, Document **docs, double **labels,
                            int32_t *highest_feature, int32_t *count);
void ORVL_write_documents(const char *file, Document *docs, double *labels, int32_t count,
                          int32_t mode);
int ORVL_documents_isbinary(const char *file);

void ORVL_read_documents_ascii(const char *file, Document **docs, double **labels,
                               int32_t *highest_feature, int32_t *count);
void ORVL_write_documents_ascii(const char *file, Document *docs, double *labels, int32_t count);
void ORVL_read_documents_binary(const char *file, Document **docs, double **labels,
                                int32_t *highest_feature, int32_t *count);
void ORVL_write_documents_binary(const char *file, Document *docs, double *labels, int32_t count);

/* Pre-scan of a text file: line count, most whitespace in one line, widest line. */
void nol_ll(const char *file, int32_t *lines, int32_t *most_whitespace, int32_t *widest_line);

/* Parses one example line in place. doc->features must have room for
   pair_limit + 1 pairs. Returns 0 when the line holds no item. */
int32_t parse_document(char *line, Document *doc, double *label, int32_t *length,
                       int32_t pair_limit);

/* Model files. ORVL_read_model returns 0 for the text form, 1 for the binary form. */
void ORVL_write_model(const char *path, Model *model, int32_t mode);
int32_t ORVL_read_model(const char *path, Model *model);

void ORVL_write_model_ascii(const char *path, Model *model);
void ORVL_read_model_ascii(FILE *stream, Model *model, int32_t pair_limit, int32_t line_length);
void ORVL_write_model_binary(const char *path, Model *model);
void ORVL_read_model_binary(FILE *stream, Model *model);

#ifdef __cplusplus
}
#endif

#endif
