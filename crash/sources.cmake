# Sources of crash/.
