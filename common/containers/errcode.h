// The error values that the containers throw.
#ifndef COMMON_CONTAINERS_ERRCODE_H_
#define COMMON_CONTAINERS_ERRCODE_H_

// Thrown by value, never derived from a standard exception class; the record and message
// functions above the containers catch it and turn it into a false result.
enum errcode {
  // A size or grow step of 0 or less, an index or count out of range, a capacity below the
  // current count, a required record element missing, data too short for what it claims.
  errcode_range = 1,
  // A typed value read as another type, or a tag without a wire size.
  errcode_type = 2,
  // An allocation failed while growing; the old block is kept.
  errcode_memory = 3,
};

#endif  // COMMON_CONTAINERS_ERRCODE_H_
