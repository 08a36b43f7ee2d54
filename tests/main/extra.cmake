# Some tests start the program itself (its modes, its window module beside it).
add_dependencies(${tname} vortle)
