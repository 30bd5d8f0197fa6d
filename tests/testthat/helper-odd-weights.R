# A small W that reaches the odd paths of the statistics on W as given:
# weighted and asymmetric, point 3 its own neighbour, point 7 without
# neighbours but one of point 6's.
odd_weights <- rbind(c(0, 2, 0, 0.5, 0, 0, 0, 1),
                     c(1, 0, 3, 0, 0, 0, 0, 0),
                     c(0, 0, 0.7, 1, 0, 2, 0, 0),
                     c(4, 0, 1, 0, 1, 0, 0, 0),
                     c(0, 0, 0, 1, 0, 1, 0, 2),
                     c(0, 1, 0, 0, 5, 0, 1, 0),
                     c(0, 0, 0, 0, 0, 0, 0, 0),
                     c(1, 0, 0, 0, 2, 0, 0, 0))
