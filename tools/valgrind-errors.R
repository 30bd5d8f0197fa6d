# Reads a valgrind log and prints the errors whose stack passes through the
# package's own code (quorvex.so); exits non-zero when there is any. Errors
# that lie wholly inside R or the system libraries are not ours to fix.
# Usage: Rscript tools/valgrind-errors.R LOG
lines <- readLines(commandArgs(trailingOnly = TRUE)[1])
body <- sub("^==[0-9]+== ?", "", lines)
block <- cumsum(body == "")
errors <- split(body, block)
errors <- Filter(function(b) {
    b <- b[b != ""]
    length(b) > 1 && grepl("^ +(at|by) 0x", b[2]) && any(grepl("quorvex", b))
}, errors)
summary_line <- grep("ERROR SUMMARY", lines, value = TRUE)
cat(sprintf("valgrind: %s\n", if (length(summary_line)) sub("^==[0-9]+== ", "", tail(summary_line, 1)) else "no summary"))
cat(sprintf("valgrind: %d error(s) in the package's code\n", length(errors)))
for (e in errors) cat(e, sep = "\n")
if (length(errors)) quit(save = "no", status = 1)
